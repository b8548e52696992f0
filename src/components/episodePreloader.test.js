import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { PRELOAD_EXPIRY_MS, preloadEpisode, releasePreload, takePreloaded } from './episodePreloader.js'

const video = (url) => ({ id: 1, mediaType: 'video', resourceUrl: url })
const warmedVideos = () => [...document.querySelectorAll('video')]

beforeEach(() => vi.useFakeTimers())
afterEach(() => {
  releasePreload()
  vi.useRealTimers()
})

describe('episode preloader', () => {
  it.each([
    ['no episode', null],
    ['audio', { mediaType: 'audio', resourceUrl: 'https://m.test/a.mp3' }],
    ['pdf', { mediaType: 'pdf', resourceUrl: 'https://m.test/b.pdf' }],
    ['no URL', { mediaType: 'video', resourceUrl: '' }],
    ['an HLS playlist', video('https://m.test/ep/index.M3U8?token=1')],
  ])('skips %s', (_name, episode) => {
    preloadEpisode(episode)
    expect(warmedVideos()).toHaveLength(0)
  })

  it('warms one hidden, muted, inline element and keeps it for the same URL', () => {
    preloadEpisode(video('https://m.test/1.mp4'))
    const [el] = warmedVideos()
    expect(el.getAttribute('src')).toBe('https://m.test/1.mp4')
    expect(el.muted).toBe(true)
    expect(el.preload).toBe('auto')
    expect(el.hasAttribute('playsinline')).toBe(true)
    expect(el.getAttribute('aria-hidden')).toBe('true')
    expect(el.style.left).toBe('-9999px')
    expect(el.style.pointerEvents).toBe('none')

    preloadEpisode(video('https://m.test/1.mp4'))
    expect(warmedVideos()).toEqual([el])

    preloadEpisode(video('https://m.test/2.mp4'))
    expect(warmedVideos()).toHaveLength(1)
    expect(warmedVideos()[0]).not.toBe(el)
    expect(el.hasAttribute('src')).toBe(false) // the first download was stopped
  })

  it('hands the element over only for its exact URL', () => {
    preloadEpisode(video('https://m.test/1.mp4'))
    const [el] = warmedVideos()
    expect(takePreloaded('https://m.test/2.mp4')).toBeNull()
    expect(warmedVideos()).toEqual([el])

    const taken = takePreloaded('https://m.test/1.mp4')
    expect(taken).toBe(el)
    expect(taken.muted).toBe(false)
    expect(taken.getAttribute('style')).toBeNull()
    expect(taken.isConnected).toBe(false)
    expect(takePreloaded('https://m.test/1.mp4')).toBeNull()
    vi.advanceTimersByTime(PRELOAD_EXPIRY_MS) // the expiry no longer touches it
    expect(taken.getAttribute('src')).toBe('https://m.test/1.mp4')
  })

  it('releases the element after 3 minutes', () => {
    preloadEpisode(video('https://m.test/1.mp4'))
    const [el] = warmedVideos()
    vi.advanceTimersByTime(PRELOAD_EXPIRY_MS - 1)
    expect(el.isConnected).toBe(true)
    vi.advanceTimersByTime(1)
    expect(el.isConnected).toBe(false)
    expect(el.hasAttribute('src')).toBe(false)
    expect(takePreloaded('https://m.test/1.mp4')).toBeNull()
  })
})
