import { describe, expect, it, vi } from 'vitest'
import { createMusicMediaSession } from './musicMediaSession.js'

function fakes({ withBridge = true } = {}) {
  const handlers = {}
  const mediaSession = {
    metadata: undefined,
    playbackState: undefined,
    setActionHandler: vi.fn((name, fn) => {
      if (name === 'skipad') throw new Error('unknown')
      handlers[name] = fn
    }),
    setPositionState: vi.fn(),
  }
  class MediaMetadata {
    constructor(init) {
      Object.assign(this, init)
    }
  }
  const win = { MediaMetadata }
  if (withBridge) win.PavoliMedia = { update: vi.fn(), clear: vi.fn() }
  return { win, nav: { mediaSession }, mediaSession, handlers }
}

const state = (extra = {}) => ({
  title: '小星星',
  artist: '晚安儿歌',
  album: '晚安儿歌',
  cover: null,
  duration: 120,
  position: 3,
  playing: false,
  ...extra,
})

describe('music media session', () => {
  it('routes media-session and native commands to the current action table', () => {
    const { win, nav, handlers } = fakes()
    const media = createMusicMediaSession({ win, nav })
    media.install()
    media.install()
    expect(nav.mediaSession.setActionHandler).toHaveBeenCalledTimes(6)
    const first = { next: vi.fn() }
    const table = { play: vi.fn(), pause: vi.fn(), stop: vi.fn(), prev: vi.fn(), next: vi.fn(), seek: vi.fn() }
    media.setActions(first)
    media.setActions(table) // a later player replaces the table

    handlers.play()
    handlers.pause()
    handlers.stop()
    handlers.previoustrack()
    handlers.nexttrack()
    handlers.seekto({ seekTime: 42.5 })
    handlers.seekto({}) // no numeric time: ignored
    win.__pavoliMediaAction('seek', 90000)
    win.__pavoliMediaAction('next')
    win.__pavoliMediaAction('prev')
    win.__pavoliMediaAction('rewind', 5) // no handler: ignored
    expect(first.next).not.toHaveBeenCalled()
    expect(table.play).toHaveBeenCalledTimes(1)
    expect(table.pause).toHaveBeenCalledTimes(1)
    expect(table.stop).toHaveBeenCalledTimes(1)
    expect(table.prev).toHaveBeenCalledTimes(2)
    expect(table.next).toHaveBeenCalledTimes(2)
    expect(table.seek.mock.calls).toEqual([[42.5], [90]])

    media.clear()
    handlers.play()
    expect(table.play).toHaveBeenCalledTimes(1)
  })

  it('publishes metadata, state and position; the native bridge hears nothing before playing, and no repeats', () => {
    const { win, nav, mediaSession } = fakes()
    const media = createMusicMediaSession({ win, nav })
    media.publish(state({ cover: 'http://x/c.png' }))
    expect(mediaSession.metadata).toMatchObject({
      title: '小星星',
      artist: '晚安儿歌',
      album: '晚安儿歌',
      artwork: [{ src: 'http://x/c.png', sizes: '512x512', type: 'image/jpeg' }],
    })
    expect(mediaSession.playbackState).toBe('paused')
    expect(mediaSession.setPositionState).toHaveBeenLastCalledWith({ duration: 120, position: 3, playbackRate: 1 })
    expect(win.PavoliMedia.update).not.toHaveBeenCalled()

    media.publish({ playing: true, position: 500, title: '' })
    expect(mediaSession.playbackState).toBe('playing')
    expect(mediaSession.setPositionState).toHaveBeenLastCalledWith({ duration: 120, position: 120, playbackRate: 1 })
    expect(win.PavoliMedia.update).toHaveBeenCalledTimes(1)
    expect(JSON.parse(win.PavoliMedia.update.mock.calls[0][0])).toEqual({
      title: '小星星',
      artist: '晚安儿歌',
      album: '晚安儿歌',
      cover: 'http://x/c.png',
      duration: 120000,
      position: 120000,
      playing: true,
    })
    media.publish({ playing: true, position: 500 })
    expect(win.PavoliMedia.update).toHaveBeenCalledTimes(1)
    media.publish({ playing: false })
    expect(win.PavoliMedia.update).toHaveBeenCalledTimes(2)

    media.clear()
    expect(mediaSession.metadata).toBe(null)
    expect(mediaSession.playbackState).toBe('none')
    expect(win.PavoliMedia.clear).toHaveBeenCalledTimes(1)
    // Cleared: the bridge waits for playing again.
    media.publish(state())
    expect(win.PavoliMedia.update).toHaveBeenCalledTimes(2)
  })

  it('a web view without a media session or with a throwing bridge is ignored', () => {
    const win = { PavoliMedia: { update: () => { throw new Error('gone') } } }
    const media = createMusicMediaSession({ win, nav: {} })
    media.install()
    expect(() => media.publish(state({ playing: true }))).not.toThrow()
    expect(() => media.clear()).not.toThrow()
    const bare = createMusicMediaSession({ win: undefined, nav: undefined })
    expect(() => {
      bare.install()
      bare.publish(state())
      bare.clear()
    }).not.toThrow()
  })
})
