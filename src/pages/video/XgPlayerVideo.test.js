import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { mount } from '@vue/test-utils'
import { nextTick } from 'vue'

// A stand-in for the player library that records what it was built with.
const built = []
vi.mock('xgplayer', () => {
  class FakePlayer {
    constructor(options) {
      this.options = options
      this.handlers = {}
      this.media = options.mediaEl || document.createElement('video')
      this.volume = 0.6
      this.fullscreenState = []
      this.destroyed = false
      this.played = 0
      built.push(this)
    }
    on(name, fn) {
      this.handlers[name] = fn
    }
    once(name, fn) {
      this.handlers[name] = fn
    }
    emit(name, arg) {
      this.handlers[name]?.(arg)
    }
    play() {
      this.played += 1
      return Promise.resolve()
    }
    pause() {}
    resize() {}
    destroy() {
      this.destroyed = true
    }
    getPlugin(name) {
      return name === 'fullscreen' ? { animate: (flag) => this.fullscreenState.push(flag) } : null
    }
  }
  return { default: FakePlayer }
})
vi.mock('xgplayer-hls', () => ({ HlsPlugin: { isSupported: () => true, pluginName: 'hls' } }))
vi.mock('xgplayer-mp4', () => ({ default: { pluginName: 'mp4Plugin' } }))

const { default: XgPlayerVideo } = await import('./XgPlayerVideo.vue')
const { createWarmPlayer } = await import('../../player/warmPlayer.js')
const { HlsPlugin } = await import('xgplayer-hls')
const { default: Mp4Plugin } = await import('xgplayer-mp4')

beforeEach(() => {
  built.length = 0
})
afterEach(() => {
  vi.useRealTimers()
  delete window.PavoliShell
})

describe('XgPlayerVideo', () => {
  it('streams MP4 with its plugin and reports ready once', async () => {
    const wrapper = mount(XgPlayerVideo, { props: { url: 'http://m/1.mp4' } })
    const [player] = built
    expect(player.options.plugins).toEqual([Mp4Plugin])
    expect(player.options.autoplay).toBe(true)
    player.emit('canplay')
    player.emit('canplay')
    player.emit('playing')
    player.emit('ended')
    expect(wrapper.emitted('ready')).toHaveLength(1)
    expect(wrapper.emitted('playing')).toHaveLength(1)
    expect(wrapper.emitted('ended')).toHaveLength(1)
    wrapper.unmount()
    expect(player.destroyed).toBe(true)
  })

  it('adopts a warmed element for MP4 and starts it itself, but never for HLS', async () => {
    const el = document.createElement('video')
    const mp4 = mount(XgPlayerVideo, { props: { url: 'http://m/1.mp4', mediaEl: el } })
    expect(built[0].options).toMatchObject({ mediaEl: el, autoplay: false, plugins: [] })
    expect(el.preload).toBe('auto')
    expect(el.hasAttribute('playsinline')).toBe(true)
    expect(built[0].played).toBe(1)
    mp4.unmount()

    const hls = mount(XgPlayerVideo, { props: { url: 'http://m/index.m3u8?t=1', mediaEl: el } })
    expect(built[1].options.mediaEl).toBeUndefined()
    expect(built[1].options.plugins).toEqual([HlsPlugin])
    expect(built[1].options.autoplay).toBe(true)
    hls.unmount()
  })

  it('tells the player what an adopted element went through while warming, in its place before it plays', async () => {
    for (const [readyState, missed] of [
      [4, ['loadedmetadata', 'durationchange', 'loadeddata', 'canplay', 'canplaythrough']],
      [1, ['loadedmetadata', 'durationchange']],
      [0, []],
    ]) {
      built.length = 0
      const el = document.createElement('video')
      Object.defineProperty(el, 'readyState', { value: readyState })
      const heard = []
      for (const name of ['loadedmetadata', 'durationchange', 'loadeddata', 'canplay', 'canplaythrough']) {
        el.addEventListener(name, () => heard.push([name, built[0].played, el.isConnected]))
      }
      const wrapper = mount(XgPlayerVideo, { props: { url: 'http://m/1.mp4', mediaEl: el }, attachTo: document.body })
      // Heard by the player before it starts the element, which sits in the player's box.
      expect(heard).toEqual(missed.map((name) => [name, 0, true]))
      expect(el.parentElement).toBe(wrapper.element)
      expect(wrapper.emitted('ready')?.length ?? 0).toBe(readyState >= 3 ? 1 : 0)
      wrapper.unmount()
    }
  })

  it('adopts a player warmed for its URL and device class whole, once; a failed or mismatched one is left for its owner', async () => {
    const url = 'http://m/ep/index.m3u8'
    const warm = createWarmPlayer(url, '/covers/1.jpg')
    const [early] = built
    expect(early.options).toMatchObject({ autoplay: false, plugins: [HlsPlugin], url })
    expect(early.media.muted).toBe(true)
    expect(warm.box.parentElement).toBe(document.body)
    expect(warm.box.style.left).toBe('-9999px')
    expect(warm.box.inert).toBe(true)
    early.media.dispatchEvent(new Event('canplay')) // long before the tap
    Object.defineProperty(early.media, 'readyState', { value: 4 })

    const wrapper = mount(XgPlayerVideo, { props: { url, warmPlayer: warm } })
    expect(built).toHaveLength(1)
    expect(warm.box.parentElement).toBe(wrapper.element)
    expect(warm.box.style.left).toBe('')
    expect(warm.box.hasAttribute('aria-hidden')).toBe(false)
    expect(warm.box.inert).toBe(false)
    expect(early.media.muted).toBe(false)
    expect(early.played).toBe(1)
    expect(wrapper.emitted('ready')).toHaveLength(1) // its canplay came before anyone listened
    early.options.fullscreen.switchCallback()
    expect(wrapper.emitted('requestFullscreen')).toEqual([[true]])
    // a rebuild (another device class) builds afresh and lets the warmed one go
    await wrapper.setProps({ device: 'phone' })
    expect(built).toHaveLength(2)
    expect(early.destroyed).toBe(true)
    expect(warm.box.isConnected).toBe(false)
    wrapper.unmount()

    // an MP4 file in the player's own element, the same way
    built.length = 0
    const mp4 = createWarmPlayer('http://m/1.mp4')
    expect(built[0].options).toMatchObject({ autoplay: false, plugins: [], url: 'http://m/1.mp4' })
    const m4 = mount(XgPlayerVideo, { props: { url: 'http://m/1.mp4', warmPlayer: mp4 } })
    expect(built).toHaveLength(1)
    expect(built[0].played).toBe(1)
    m4.unmount()
    expect(built[0].destroyed).toBe(true)

    for (const [name, props, spoil] of [
      ['failed', { url }, (w) => w.player.emit('error', { errorMessage: 'x' })],
      ['another URL', { url: 'http://m/other.m3u8' }, () => {}],
      ['another device class', { url, device: 'pad' }, () => {}],
    ]) {
      built.length = 0
      const w = createWarmPlayer(url)
      spoil(w)
      const m = mount(XgPlayerVideo, { props: { ...props, warmPlayer: w } })
      expect(built, name).toHaveLength(2)
      expect(w.box.parentElement, name).toBe(document.body)
      m.unmount()
      expect(built[0].destroyed, name).toBe(false)
      w.release()
      expect(built[0].destroyed, name).toBe(true)
    }
  })

  it('restarts a video whose time stands with its data there, and stops watching when it goes', async () => {
    vi.useFakeTimers()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const wrapper = mount(XgPlayerVideo, { props: { url: 'http://m/1.mp4' } })
    const media = built[0].media
    Object.defineProperties(media, {
      paused: { value: false, configurable: true },
      currentTime: { value: 0.14, configurable: true },
      duration: { value: 5, configurable: true },
      buffered: { value: { length: 1, start: () => 0, end: () => 5 }, configurable: true },
    })
    media.pause = vi.fn()
    media.play = vi.fn(() => Promise.resolve())
    vi.advanceTimersByTime(2500)
    expect(media.pause).toHaveBeenCalledTimes(1)
    expect(media.play).toHaveBeenCalledTimes(1)
    wrapper.unmount()
    expect(vi.getTimerCount()).toBe(0)
    warn.mockRestore()
  })

  it('reports library errors with their reason and media element errors as "media-error"', async () => {
    const wrapper = mount(XgPlayerVideo, { props: { url: 'http://m/1.mp4' } })
    const [player] = built
    player.emit('error', { errorMessage: 'network' })
    player.media.dispatchEvent(new Event('error'))
    expect(wrapper.emitted('error')).toEqual([['network'], ['media-error']])
    wrapper.unmount()
  })

  it('rebuilds for a new URL or device class and destroys the old instance', async () => {
    const wrapper = mount(XgPlayerVideo, { props: { url: 'http://m/1.mp4' } })
    await wrapper.setProps({ device: 'phone' })
    expect(built).toHaveLength(2)
    expect(built[0].destroyed).toBe(true)
    expect(built[1].options.controls).toEqual({ autoHide: true, initShow: true })
    await wrapper.setProps({ url: 'http://m/2.mp4' })
    expect(built).toHaveLength(3)
    expect(built[1].destroyed).toBe(true)
    wrapper.unmount()
  })

  it('a fullscreen button pressed twice within 350 ms toggles once', async () => {
    const wrapper = mount(XgPlayerVideo, { props: { url: 'http://m/1.mp4' } })
    const press = built[0].options.fullscreen.switchCallback
    const now = vi.spyOn(Date, 'now').mockReturnValue(10000)
    press()
    now.mockReturnValue(10349)
    press()
    expect(wrapper.emitted('requestFullscreen')).toEqual([[true]])
    now.mockReturnValue(10700)
    press()
    expect(wrapper.emitted('requestFullscreen')).toEqual([[true], [false]])
    wrapper.unmount()
  })

  it('applies the fullscreen flag to the button, the native wrapper and the size', async () => {
    vi.useFakeTimers()
    const calls = []
    window.PavoliShell = { setFullscreen: (flag) => calls.push(flag) }
    const wrapper = mount(XgPlayerVideo, { props: { url: 'http://m/1.mp4' } })
    const [player] = built
    const resize = vi.spyOn(player, 'resize')
    await wrapper.setProps({ fullscreen: true })
    await nextTick()
    expect(player.fullscreenState.at(-1)).toBe(true)
    expect(calls).toEqual([true])
    expect(resize).not.toHaveBeenCalled()
    vi.advanceTimersByTime(60)
    expect(resize).toHaveBeenCalledTimes(1)
    wrapper.unmount()
  })

  it('reads and sets the volume, clamped, and swallows player failures', () => {
    const wrapper = mount(XgPlayerVideo, { props: { url: 'http://m/1.mp4' } })
    const [player] = built
    expect(wrapper.vm.getVolume()).toBe(0.6)
    wrapper.vm.setVolume(3)
    expect(player.volume).toBe(1)
    wrapper.vm.setVolume(-1)
    expect(player.volume).toBe(0)
    expect(wrapper.vm.getMedia()).toBe(player.media)
    player.pause = () => {
      throw new Error('gone')
    }
    expect(() => wrapper.vm.pause()).not.toThrow()
    wrapper.unmount()
    expect(wrapper.vm.getVolume()).toBe(1)
    expect(wrapper.vm.getMedia()).toBe(null)
  })
})
