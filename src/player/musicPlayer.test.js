import { effectScope, nextTick, ref } from 'vue'
import { describe, expect, it, vi } from 'vitest'
import { TRACK_FAILED_SPEECH, useMusicPlayer } from './musicPlayer.js'

// An engine with the surface the player uses; `fire` raises its events.
function fakeEngine(track) {
  const listeners = {}
  const engine = {
    config: { url: track.resourceUrl },
    currentTime: 0,
    duration: 0,
    volume: 0.6,
    media: { tag: 'audio' },
    on: (name, fn) => (listeners[name] = fn),
    fire: (name, arg) => listeners[name]?.(arg),
    play: vi.fn(() => Promise.reject(new Error('NotAllowedError'))),
    pause: vi.fn(),
    seek: vi.fn(),
    destroy: vi.fn(),
    playNext: vi.fn(function (cfg) {
      this.config.url = cfg.url
    }),
  }
  return engine
}

const track = (id, extra = {}) => ({ id, title: 't' + id, episodeNumber: id, resourceUrl: `http://m/${id}.mp3`, coverUrl: '', ...extra })

function setup({ tracks = [track(1), track(2), track(3)], currentId = 1, family = null, autoStart = false, random, warmed = {}, failEngine = false } = {}) {
  const inputs = { tracks: ref(tracks), currentId: ref(currentId), family: ref(family), collectionTitle: ref('晚安儿歌'), autoStart }
  const events = []
  const engines = []
  const session = { start: vi.fn(), stop: vi.fn(), showTimeLimit: ref(false), showDistancePause: ref(false), distanceToast: ref('') }
  const media = { install: vi.fn(), setActions: vi.fn(), publish: vi.fn(), clear: vi.fn() }
  const speak = vi.fn()
  const scope = effectScope()
  const player = scope.run(() =>
    useMusicPlayer(inputs, {
      emit: (name, value) => events.push(value === undefined ? name : `${name} ${typeof value === 'object' ? value.id : value}`),
      container: () => ({}),
      deps: {
        createEngine: (el, t, auto, mediaEl) => {
          if (failEngine) throw new Error('no engine')
          const e = fakeEngine(t)
          e.autoplay = auto
          e.adopted = mediaEl
          engines.push(e)
          return e
        },
        takeWarmed: (url) => {
          const el = warmed[url] ?? null
          delete warmed[url]
          return el
        },
        releaseWarmed: (el) => el && (el.released = true),
        releaseOtherWarm: () => {},
        createSession: () => session,
        media,
        speak,
        random,
      },
    }),
  )
  player.buildEngine()
  const engine = () => engines[engines.length - 1]
  const lastUrl = () => engine().config.url
  return { player, inputs, events, engines, engine, lastUrl, session, media, speak, stop: () => scope.stop() }
}

describe('music player', () => {
  it('starts on the route track; a track without URL is skipped and a route naming it starts the first', () => {
    const a = setup({ currentId: 3, autoStart: true })
    expect(a.lastUrl()).toBe('http://m/3.mp3')
    expect(a.engine().autoplay).toBe(true)
    expect(a.player.index.value).toBe(2)

    const b = setup({ tracks: [track(1), track(2, { resourceUrl: '' }), track(3)], currentId: 2 })
    expect(b.player.tracks.value.map((t) => t.id)).toEqual([1, 3])
    expect(b.lastUrl()).toBe('http://m/1.mp3')
  })

  it('announces each track once when it plays and starts the session once; distance settings restart it only after playing', async () => {
    const { player, engine, events, session, inputs } = setup({ family: { screenDistanceEnabled: true, screenDistancePc: 50 } })
    inputs.family.value = { screenDistanceEnabled: true, screenDistancePc: 60 }
    await nextTick()
    expect(session.start).not.toHaveBeenCalled()

    engine().fire('canplay')
    expect(player.ready.value).toBe(true)
    engine().fire('playing')
    engine().fire('pause')
    engine().fire('playing')
    expect(events).toEqual(['started 1'])
    expect(session.start).toHaveBeenCalledTimes(1)
    expect(session.start).toHaveBeenLastCalledWith({ screenDistanceEnabled: true, screenDistancePc: 60 })

    player.next()
    engine().fire('playing')
    expect(events).toEqual(['started 1', 'change 2', 'started 2'])
    expect(session.start).toHaveBeenCalledTimes(1) // a track change leaves the session alone

    inputs.family.value = { screenDistanceEnabled: true, screenDistancePc: 60 }
    await nextTick()
    expect(session.start).toHaveBeenCalledTimes(1) // same settings
    inputs.family.value = { screenDistanceEnabled: false, screenDistancePc: 60 }
    await nextTick()
    expect(session.start).toHaveBeenCalledTimes(2)
  })

  it.each([
    // mode presses, start id, next track url after the end (null = stops)
    [0, 1, 'http://m/2.mp3'], // loop
    [0, 3, 'http://m/1.mp3'], // loop wraps
    [1, 2, 'http://m/2.mp3'], // sloop replays
    [3, 2, 'http://m/3.mp3'], // order
    [3, 3, null], // order stops after the last
  ])('after %i mode presses, the end of track %i plays %s', (presses, id, url) => {
    const { player, engine, events } = setup({ currentId: id })
    for (let i = 0; i < presses; i++) player.cycleMode()
    engine().fire('playing')
    engine().fire('ended')
    if (url === null) {
      expect(engine().playNext).not.toHaveBeenCalled()
      expect(player.playing.value).toBe(false)
      expect(events).toEqual([`started ${id}`, 'ended'])
    } else {
      expect(engine().playNext).toHaveBeenCalledTimes(1)
      expect(engine().playNext.mock.calls[0][0]).toMatchObject({ url, vid: url.match(/(\d+)\.mp3/)[1], autoplay: true })
      expect(events.slice(0, 3)).toEqual([`started ${id}`, 'ended', `change ${url.match(/(\d+)\.mp3/)[1]}`])
    }
  })

  it('the first engine adopts the element warmed for its track; a retry or a failed engine does not keep it', () => {
    const el = { tag: 'audio' }
    const { engine, player, engines } = setup({ currentId: 2, autoStart: true, warmed: { 'http://m/2.mp3': el } })
    expect(engine().adopted).toBe(el)
    expect(engine().autoplay).toBe(true)
    engine().fire('playing')
    engine().fire('error', new Error('decode'))
    player.togglePlay() // the retry builds a new engine from the address
    expect(engines.length).toBe(2)
    expect(engine().adopted).toBeNull()

    const lost = { tag: 'audio' }
    setup({ warmed: { 'http://m/1.mp3': lost }, failEngine: true })
    expect(lost.released).toBe(true)
  })

  it('a warmed element that already holds data makes the page ready at once (its canplay fired before the engine listened)', () => {
    for (const autoStart of [false, true]) {
      const el = { tag: 'audio', readyState: 4 }
      const { player, engine } = setup({ autoStart, warmed: { 'http://m/1.mp3': el } })
      expect(player.ready.value).toBe(true)
      expect(engine().play).toHaveBeenCalledTimes(autoStart ? 1 : 0)
    }
    // still loading: its own canplay will come
    const { player } = setup({ warmed: { 'http://m/1.mp3': { tag: 'audio', readyState: 1 } } })
    expect(player.ready.value).toBe(false)
  })

  it('random mode uses the injected draw and never repeats; one track replays in every mode', () => {
    const r = setup({ currentId: 2, random: () => 0.5 })
    r.player.cycleMode()
    r.player.cycleMode()
    expect(r.player.mode.value).toBe('random')
    r.engine().fire('ended') // draws index 1, the current one: moves on to 2
    expect(r.lastUrl()).toBe('http://m/3.mp3')

    const one = setup({ tracks: [track(9)], currentId: 9 })
    for (let m = 0; m < 4; m++) {
      one.engine().fire('ended')
      one.player.cycleMode()
    }
    expect(one.engine().playNext).toHaveBeenCalledTimes(4)
    one.player.next()
    one.player.prev()
    expect(one.engine().playNext).toHaveBeenCalledTimes(4)
  })

  it('next and previous at the ends follow the mode', () => {
    const { player, engine, lastUrl } = setup({ currentId: 3 })
    player.next() // loop: wraps
    expect(lastUrl()).toBe('http://m/1.mp3')
    player.prev() // loop: to the last
    expect(lastUrl()).toBe('http://m/3.mp3')
    player.cycleMode() // sloop
    player.next()
    expect(lastUrl()).toBe('http://m/3.mp3')
    expect(engine().playNext).toHaveBeenCalledTimes(3)
  })

  it('events raised during play-next cannot start a second switch; a refused play-next falls back to the source', () => {
    const { player, engine, lastUrl } = setup()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    engine().playNext.mockImplementation(function (cfg) {
      this.config.url = cfg.url
      this.fire('ended')
    })
    player.next()
    expect(engine().playNext).toHaveBeenCalledTimes(1)
    expect(lastUrl()).toBe('http://m/2.mp3')

    engine().playNext.mockImplementation(() => {
      throw new Error('no')
    })
    player.next()
    expect(lastUrl()).toBe('http://m/3.mp3')
    expect(engine().play).toHaveBeenCalled()
    expect(player.failed.value).toBe(false)

    engine().play.mockImplementation(() => {
      throw new Error('still no')
    })
    player.next()
    expect(player.failed.value).toBe(true)
  })

  it('a failing track speaks, stays failed without skipping, and the play button retries with a new engine', () => {
    const { player, engine, engines, speak } = setup()
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    engine().fire('error', { errorMessage: 'boom' })
    expect(player.failed.value).toBe(true)
    expect(speak).toHaveBeenCalledWith(TRACK_FAILED_SPEECH)
    expect(engine().playNext).not.toHaveBeenCalled()
    const first = engine()
    player.togglePlay()
    expect(first.destroy).toHaveBeenCalled()
    expect(engines).toHaveLength(2)
    expect(player.failed.value).toBe(false)
    expect(player.ready.value).toBe(false)
  })

  it('follows the route, and a playlist row announces its track after selecting it quietly', async () => {
    const { player, inputs, events, lastUrl } = setup()
    inputs.currentId.value = 3
    await nextTick()
    expect(lastUrl()).toBe('http://m/3.mp3')
    expect(events).toEqual(['change 3'])
    player.choose(1)
    expect(events).toEqual(['change 3', 'change 2'])
    inputs.currentId.value = 2 // the route catching up: nothing more
    await nextTick()
    expect(events).toEqual(['change 3', 'change 2'])
  })

  it('seek commands and the jump buttons clamp; leaving stops the session, clears the media state and destroys the engine', () => {
    const { player, engine, media, session, stop } = setup()
    const actions = media.setActions.mock.calls[0][0]
    engine().duration = 100
    engine().currentTime = 10
    actions.seek(500)
    expect(engine().seek).toHaveBeenLastCalledWith(99.75)
    expect(player.position.value).toBe(99.75)
    player.back15()
    expect(engine().seek).toHaveBeenLastCalledWith(0)
    engine().currentTime = 95
    player.forward15()
    expect(engine().seek.mock.calls.at(-1)[0]).toBeCloseTo(99.9)
    actions.pause()
    expect(engine().pause).toHaveBeenCalled()

    const e = engine()
    stop()
    expect(session.stop).toHaveBeenCalled()
    expect(media.clear).toHaveBeenCalled()
    expect(e.destroy).toHaveBeenCalled()
  })
})
