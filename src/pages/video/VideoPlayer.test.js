import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { defineComponent, h, nextTick } from 'vue'

vi.mock('./XgPlayerVideo.vue', () => ({
  default: defineComponent({
    name: 'XgPlayerVideo',
    props: ['url', 'poster', 'mediaEl', 'fullscreen', 'device'],
    emits: ['ready', 'playing', 'ended', 'error', 'requestFullscreen'],
    setup(_props, { expose }) {
      expose({ play() {}, pause() {}, getMedia: () => null, getVolume: () => 1, setVolume() {} })
      return () => h('div', { class: 'fake-xg' })
    },
  }),
}))

const { default: VideoPlayer } = await import('./VideoPlayer.vue')

const episode = { id: 5, resourceUrl: 'http://m/5.mp4', title: '五' }

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
  delete window.PavoliShell
})

const player = (props = {}) => mount(VideoPlayer, { props: { episode, hasNext: true, hasPrev: true, ...props } })
const texts = (w) => w.text().replace(/\s+/g, ' ')

describe('VideoPlayer', () => {
  it('waits, then shows the failure view after the start timeout; retry waits again with a new player', async () => {
    const w = player()
    expect(texts(w)).toContain('马上就好…')
    const first = w.findComponent({ name: 'XgPlayerVideo' }).vm
    vi.advanceTimersByTime(15000)
    await nextTick()
    expect(w.attributes('data-state')).toBe('failed')
    expect(texts(w)).toContain('这一集卡住了')
    expect(texts(w)).toContain('不着急，再试一次或者换一集吧')
    const buttons = w.findAll('button').map((b) => b.text().replace(/\s+/g, ''))
    expect(buttons).toEqual(['🔄再试一次', '播放下一集', '返回列表'])
    await w.findAll('button')[1].trigger('click')
    expect(w.emitted('next')).toHaveLength(1)
    await w.findAll('button')[0].trigger('click')
    expect(w.attributes('data-state')).toBe('waiting')
    expect(w.findComponent({ name: 'XgPlayerVideo' }).vm).not.toBe(first)
    w.unmount()
  })

  it('offers no "播放下一集" on the last episode', async () => {
    const w = player({ hasNext: false })
    w.findComponent({ name: 'XgPlayerVideo' }).vm.$emit('error', 'media-error')
    await nextTick()
    expect(w.text()).not.toContain('播放下一集')
    await w.find('.video-player__back-link').trigger('click')
    expect(w.emitted('back')).toHaveLength(1)
    w.unmount()
  })

  it('starts once on "ready" and passes "ended" on', async () => {
    const w = player()
    const xg = w.findComponent({ name: 'XgPlayerVideo' }).vm
    xg.$emit('ready')
    xg.$emit('ready')
    xg.$emit('ended')
    await nextTick()
    expect(w.emitted('started')).toHaveLength(1)
    expect(w.emitted('ended')).toHaveLength(1)
    expect(w.attributes('data-state')).toBe('started')
    w.unmount()
  })

  it('toggles the in-page fullscreen and leaves it when it goes away', async () => {
    const calls = []
    window.PavoliShell = { setFullscreen: (f) => calls.push(f) }
    const onFullscreen = vi.fn()
    const w = player({ onFullscreen })
    w.findComponent({ name: 'XgPlayerVideo' }).vm.$emit('requestFullscreen', true)
    await nextTick()
    expect(onFullscreen.mock.calls).toEqual([[true]])
    expect(w.classes()).toContain('video-player--fullscreen')
    expect(w.findComponent({ name: 'XgPlayerVideo' }).props('fullscreen')).toBe(true)
    w.unmount()
    expect(onFullscreen.mock.calls).toEqual([[true], [false]])
    expect(calls.at(-1)).toBe(false)
  })

  it.each([
    [{ x: 100, y: 400 }, { x: 120, y: 200 }, 'next'],
    [{ x: 100, y: 200 }, { x: 90, y: 400 }, 'prev'],
    [{ x: 100, y: 400 }, { x: 300, y: 100 }, null],
  ])('a swipe from %j to %j gives %s', async (from, to, action) => {
    const w = player()
    await w.trigger('touchstart', { touches: [{ clientX: from.x, clientY: from.y }] })
    await w.trigger('touchend', { changedTouches: [{ clientX: to.x, clientY: to.y }] })
    expect(Object.keys(w.emitted()).filter((k) => k === 'next' || k === 'prev')).toEqual(action ? [action] : [])
    w.unmount()
  })
})
