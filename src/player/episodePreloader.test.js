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
    ['pdf', { mediaType: 'pdf', resourceUrl: 'https://m.test/b.pdf' }],
    ['no URL', { mediaType: 'video', resourceUrl: '' }],
  ])('skips %s', (_name, episode) => {
    preloadEpisode(episode)
    expect(warmedVideos()).toHaveLength(0)
  })

  describe('an HLS episode', () => {
    const files = {
      'https://m.test/ep/index.m3u8': '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv/index.m3u8\n',
      'https://m.test/ep/v/index.m3u8': '#EXTM3U\n#EXT-X-MAP:URI="init.mp4"\n#EXTINF:4,\ns0.m4s\n#EXTINF:4,\ns1.m4s\n',
    }
    const served = () => {
      const asked = []
      const fetchFn = vi.fn(async (url, { signal }) => {
        asked.push(url)
        await Promise.resolve()
        if (signal.aborted) throw new DOMException('aborted', 'AbortError')
        return { ok: true, status: 200, text: async () => files[url] ?? '', arrayBuffer: async () => new ArrayBuffer(4) }
      })
      return { asked, fetchFn }
    }

    it('fetches the playlist, its first variant, the initialisation section and the first segment, and no element', async () => {
      const { asked, fetchFn } = served()
      preloadEpisode(video('https://m.test/ep/index.m3u8#t=0'), { fetchFn })
      await vi.advanceTimersByTimeAsync(0)
      expect(asked).toEqual(['https://m.test/ep/index.m3u8', 'https://m.test/ep/v/index.m3u8', 'https://m.test/ep/v/init.mp4', 'https://m.test/ep/v/s0.m4s'])
      expect(warmedVideos()).toHaveLength(0)
    })

    it('stops when released, and finishes for the player that takes its address', async () => {
      const released = served()
      preloadEpisode(video('https://m.test/ep/index.m3u8'), { fetchFn: released.fetchFn })
      releasePreload()
      await vi.advanceTimersByTimeAsync(0)
      expect(released.asked).toEqual(['https://m.test/ep/index.m3u8'])

      const taken = served()
      preloadEpisode(video('https://m.test/ep/index.m3u8'), { fetchFn: taken.fetchFn })
      expect(takePreloaded('https://m.test/ep/index.m3u8')).toBeNull()
      releasePreload()
      await vi.advanceTimersByTimeAsync(0)
      expect(taken.asked).toHaveLength(4)
    })
  })

  describe('a video where a tap is likely: a whole player', () => {
    const url = 'https://m.test/ep/index.m3u8'
    // A player module whose player can be built (or not: `build` false).
    const module = (build = true) => {
      const made = []
      const load = vi.fn(async () => ({
        createWarmPlayer: (u, poster) => {
          if (!build) return null
          const handle = { player: {}, url: u, poster, released: 0, release: () => (handle.released += 1) }
          made.push(handle)
          return handle
        },
      }))
      return { made, load }
    }
    const noFetch = vi.fn(async () => ({ ok: true, text: async () => '' }))

    it('is built once its module has loaded, handed over whole, and released when left or expired', async () => {
      const a = module()
      preloadEpisode({ ...video(url), coverUrl: '/c.jpg' }, { player: a.load, fetchFn: noFetch })
      expect(takePreloaded(url)).toBeNull() // still loading: the player starts on its own
      await vi.advanceTimersByTimeAsync(0)
      expect(a.made).toHaveLength(0) // and the late module builds nothing

      const b = module()
      preloadEpisode({ ...video(url), coverUrl: '/c.jpg' }, { player: b.load, fetchFn: noFetch })
      await vi.advanceTimersByTimeAsync(0)
      expect(b.made[0]).toMatchObject({ url, poster: '/c.jpg' })
      expect(takePreloaded(url)).toBe(b.made[0])
      releasePreload()
      expect(b.made[0].released).toBe(0) // the taker owns it now

      const c = module()
      preloadEpisode(video(url), { player: c.load, fetchFn: noFetch })
      await vi.advanceTimersByTimeAsync(0)
      releasePreload()
      expect(c.made[0].released).toBe(1)

      const d = module()
      preloadEpisode(video(url), { player: d.load, fetchFn: noFetch })
      await vi.advanceTimersByTimeAsync(PRELOAD_EXPIRY_MS)
      expect(d.made[0].released).toBe(1)
      expect(takePreloaded(url)).toBeNull()
      expect(noFetch).not.toHaveBeenCalled()
    })

    it('fetches the first pieces instead where the web view needs no plugin or the module fails', async () => {
      for (const load of [module(false).load, vi.fn(async () => Promise.reject(new Error('chunk')))]) {
        const fetchFn = vi.fn(async () => ({ ok: true, status: 200, text: async () => '#EXTM3U\n#EXTINF:4,\ns0.ts\n', arrayBuffer: async () => new ArrayBuffer(4) }))
        preloadEpisode(video(url), { player: load, fetchFn })
        await vi.advanceTimersByTimeAsync(0)
        expect(fetchFn.mock.calls.map(([u]) => u)).toEqual([url, 'https://m.test/ep/s0.ts'])
        releasePreload()
      }
    })

    it('an MP4 file falls back to the bare element when the module fails', async () => {
      preloadEpisode(video('https://m.test/1.mp4'), { player: vi.fn(async () => Promise.reject(new Error('chunk'))) })
      await vi.advanceTimersByTimeAsync(0)
      const [el] = warmedVideos()
      expect(el.getAttribute('src')).toBe('https://m.test/1.mp4')
      expect(takePreloaded('https://m.test/1.mp4')).toBe(el)
      expect(el.muted).toBe(false)
    })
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
    expect(warmedVideos()).toHaveLength(2)
    preloadEpisode(video('https://m.test/3.mp4')) // a third replaces the oldest
    expect(warmedVideos().map((v) => v.getAttribute('src'))).toEqual(['https://m.test/2.mp4', 'https://m.test/3.mp4'])
    expect(el.hasAttribute('src')).toBe(false) // the first download was stopped
    expect(takePreloaded('https://m.test/1.mp4')).toBeNull()
    releasePreload(['https://m.test/3.mp4', 'https://m.test/9.mp4'])
    expect(warmedVideos().map((v) => v.getAttribute('src'))).toEqual(['https://m.test/2.mp4'])
    releasePreload()
    expect(warmedVideos()).toHaveLength(0)
  })

  it('warms a song in an audio element', () => {
    preloadEpisode({ id: 2, mediaType: 'audio', resourceUrl: 'https://m.test/a.mp3' })
    expect(warmedVideos()).toHaveLength(0)
    const [el] = document.querySelectorAll('audio')
    expect(el.getAttribute('src')).toBe('https://m.test/a.mp3')
    expect(el.muted).toBe(true)
    expect(takePreloaded('https://m.test/a.mp3')).toBe(el)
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
