import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, ref } from 'vue'
import { useVideoStart } from './useVideoStart.js'

const ep1 = { id: 1, resourceUrl: 'http://m/1.mp4' }
const ep2 = { id: 2, resourceUrl: 'http://m/2.mp4' }

let scope
beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  scope?.stop()
  vi.useRealTimers()
})

function setup({ episode = ep1, family = { id: 1, screenDistanceEnabled: true, screenDistancePc: 50 }, warmed = null } = {}) {
  const state = {
    episode: ref(episode),
    family: ref(family),
    media: null,
    session: { start: vi.fn(), resetAfterEpisodeChange: vi.fn(), stop: vi.fn() },
    pausePlayer: vi.fn(),
    onStarted: vi.fn(),
    takePreloaded: vi.fn((url) => (warmed && warmed.url === url ? warmed.el : null)),
    releasePreload: vi.fn(),
    releaseElement: vi.fn(),
    speak: vi.fn(),
  }
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  scope = effectScope()
  const start = scope.run(() =>
    useVideoStart({
      episode: state.episode,
      family: state.family,
      session: state.session,
      getMedia: () => state.media,
      pausePlayer: state.pausePlayer,
      onStarted: state.onStarted,
      takePreloaded: state.takePreloaded,
      releasePreload: state.releasePreload,
      releaseElement: state.releaseElement,
      speak: state.speak,
    }),
  )
  return { start, state }
}

const playing = { paused: false, currentTime: 0.4, readyState: 4 }

describe('video start detection', () => {
  it('fails with "起播超时" after 15 s without a start, pausing and speaking once', () => {
    const { start, state } = setup()
    vi.advanceTimersByTime(14999)
    expect(start.failed.value).toBe(false)
    vi.advanceTimersByTime(1)
    expect(start.failed.value).toBe(true)
    expect(state.pausePlayer).toHaveBeenCalledTimes(1)
    expect(console.warn).toHaveBeenCalledWith('[video] play failed:', '起播超时')
    expect(state.speak).toHaveBeenCalledWith('哎呀，这一集播放不了，换一集或者再试一次吧！')
    start.fail('media-error') // a second failure of the same attempt stays quiet
    expect(state.speak).toHaveBeenCalledTimes(1)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a "ready" and a positive poll in one attempt start the play session once', () => {
    const { start, state } = setup()
    start.ready()
    state.media = playing
    vi.advanceTimersByTime(2000)
    start.ready()
    expect(state.onStarted).toHaveBeenCalledTimes(1)
    expect(state.session.start).toHaveBeenCalledTimes(1)
    expect(state.session.start).toHaveBeenCalledWith(state.family.value)
    expect(start.started.value).toBe(true)
    vi.advanceTimersByTime(20000) // the timeout was cleared
    expect(start.failed.value).toBe(false)
  })

  it('the poll starts only once the media element plays past 0 with a frame', () => {
    const { start, state } = setup()
    state.media = { paused: false, currentTime: 0, readyState: 4 }
    vi.advanceTimersByTime(1000)
    expect(start.started.value).toBe(false)
    state.media = playing
    vi.advanceTimersByTime(500)
    expect(start.started.value).toBe(true)
  })

  it('an episode change resets the attempt and the session, and takes the warmed element of its URL', async () => {
    const el = { tag: 'video' }
    const { start, state } = setup({ warmed: { url: ep2.resourceUrl, el } })
    expect(start.attempt.value).toBe(1)
    expect(start.preloadedEl.value).toBe(null)
    start.ready()
    state.episode.value = ep2
    await nextTick()
    expect(start.attempt.value).toBe(2)
    expect(start.started.value).toBe(false)
    expect(start.preloadedEl.value).toBe(el)
    expect(state.session.resetAfterEpisodeChange).toHaveBeenCalledTimes(2)
    expect(state.releasePreload).toHaveBeenCalledTimes(2)
    start.ready()
    expect(state.session.start).toHaveBeenCalledTimes(2)
  })

  it('an episode without a URL fails at once, with no console line', () => {
    const { start, state } = setup({ episode: { id: 3, resourceUrl: '' } })
    expect(start.failed.value).toBe(true)
    expect(console.warn).not.toHaveBeenCalled()
    expect(state.speak).toHaveBeenCalledTimes(1)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('retry starts a fresh attempt without the warmed element, and unloads it once the old player is gone', async () => {
    const el = { tag: 'video' }
    const { start, state } = setup({ warmed: { url: ep1.resourceUrl, el } })
    expect(start.preloadedEl.value).toBe(el)
    vi.advanceTimersByTime(15000)
    expect(start.failed.value).toBe(true)
    start.retry()
    expect(start.failed.value).toBe(false)
    expect(start.attempt.value).toBe(2)
    expect(start.preloadedEl.value).toBe(null)
    expect(state.releaseElement).not.toHaveBeenCalled() // the failed player still holds it
    await nextTick()
    expect(state.releaseElement.mock.calls).toEqual([[el]])
    vi.advanceTimersByTime(15000)
    expect(start.failed.value).toBe(true)
  })

  it('leaving the page unloads the handed-over element and the warmed one', async () => {
    const el = { tag: 'video' }
    const { state } = setup({ warmed: { url: ep1.resourceUrl, el } })
    scope.stop()
    await nextTick()
    expect(state.releaseElement.mock.calls).toEqual([[el]])
    expect(state.releasePreload).toHaveBeenCalledTimes(2)
    expect(state.session.stop).toHaveBeenCalledTimes(1)
  })

  it('changed distance settings after the start restart the session once; the same settings do not', async () => {
    const { start, state } = setup()
    state.family.value = { ...state.family.value, screenDistancePc: 70 } // before the start: nothing
    await nextTick()
    expect(state.session.start).not.toHaveBeenCalled()
    start.ready()
    state.family.value = { ...state.family.value, nickname: '豆豆' }
    await nextTick()
    expect(state.session.start).toHaveBeenCalledTimes(1)
    state.family.value = { ...state.family.value, screenDistancePc: 40 }
    await nextTick()
    expect(state.session.start).toHaveBeenCalledTimes(2)
    expect(state.session.start).toHaveBeenLastCalledWith(state.family.value)
  })

  it('going away clears the timers, stops the session and drops the warmed element', () => {
    const { state } = setup()
    expect(vi.getTimerCount()).toBe(2)
    scope.stop()
    expect(vi.getTimerCount()).toBe(0)
    expect(state.session.stop).toHaveBeenCalledTimes(1)
    expect(state.releasePreload).toHaveBeenCalledTimes(2)
  })
})
