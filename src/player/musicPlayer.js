// The music player's state and verbs: the playback engine for an album's
// playable tracks, the play modes, track selection inside one engine, the play
// session and the media state. The view (MusicPlayer.vue) only shows them.
import { computed, onScopeDispose, ref, shallowRef, toValue, watch } from 'vue'
import { speak as speakText } from '../audio/speech.js'
import { usePlaySession } from '../eyecare/usePlaySession.js'
import { musicMediaSession } from './musicMediaSession.js'
import { createMusicEngine } from './musicEngine.js'
import { releaseElement, releasePreload, takePreloaded } from './episodePreloader.js'
import {
  advanceIndex,
  backTarget,
  forwardTarget,
  mediaUpdate,
  nextIndex,
  nextMode,
  playableTracks,
  prevIndex,
  seekCommandTarget,
  startIndex,
} from './musicRules.js'

export const TRACK_FAILED_SPEECH = '哎呀，这首歌唱不出来了，换一首试试吧！'

const HAVE_FUTURE_DATA = 3
const ENGINE_EVENTS = ['canplay', 'playing', 'pause', 'ended', 'timeupdate', 'durationchange', 'error']

/**
 * @param {object} inputs refs or getters: tracks, currentId, collectionTitle, family, autoStart
 * @param {object} options
 * @param {(event: string, value?: any) => void} options.emit started, ended, change
 * @param {() => (HTMLElement|null)} options.container the engine's container element
 * @param {object} [options.deps] engine factory, play session, media state, speech, random (for tests)
 */
export function useMusicPlayer(inputs, { emit, container, deps = {} }) {
  const {
    createEngine = createMusicEngine,
    takeWarmed = takePreloaded,
    releaseWarmed = releaseElement,
    releaseOtherWarm = releasePreload,
    createSession = usePlaySession,
    media = musicMediaSession,
    speak = speakText,
    random = Math.random,
  } = deps

  const tracks = computed(() => playableTracks(toValue(inputs.tracks)))
  const collectionTitle = () => toValue(inputs.collectionTitle) || ''
  const family = () => toValue(inputs.family) ?? null
  const autoStart = () => !!toValue(inputs.autoStart)

  const engine = shallowRef(null)
  const playing = ref(false)
  const failed = ref(false)
  const ready = ref(false)
  const index = ref(0)
  const position = ref(0)
  const duration = ref(0)
  const mode = ref('loop')
  const playlistOpen = ref(false)
  let hasPlayed = false
  let switching = false
  let lastStartedId = null
  let sessionStarted = false

  const current = computed(() => tracks.value[index.value] ?? null)

  const session = createSession(() => engineMedia(), {
    get: () => {
      const v = Number(engine.value?.volume)
      return Number.isFinite(v) ? v : 1
    },
    set: (v) => {
      try {
        if (engine.value) engine.value.volume = v
      } catch {
        // ignored
      }
    },
  })

  function engineMedia() {
    try {
      return engine.value?.media ?? null
    } catch {
      return null
    }
  }

  function engineNumber(key) {
    try {
      const v = Number(engine.value?.[key])
      return Number.isFinite(v) ? v : 0
    } catch {
      return 0
    }
  }

  function publish(given = {}) {
    const track = current.value
    if (!track) return
    media.publish(
      mediaUpdate(
        track,
        {
          collectionTitle: collectionTitle(),
          engineDuration: engineNumber('duration'),
          engineTime: engineNumber('currentTime'),
          playing: playing.value,
        },
        given,
      ),
    )
  }

  function enginePlay() {
    try {
      const p = engine.value?.play()
      if (p && typeof p.catch === 'function') p.catch(() => {})
    } catch {
      // autoplay refused or no source yet: the child presses play
    }
  }

  function enginePause() {
    try {
      engine.value?.pause()
    } catch {
      // ignored
    }
  }

  function engineSeek(t) {
    try {
      engine.value?.seek(t)
    } catch {
      // ignored
    }
  }

  function destroyEngine() {
    const old = engine.value
    engine.value = null
    if (!old) return
    try {
      old.destroy()
    } catch {
      // ignored
    }
  }

  const handlers = {
    canplay() {
      ready.value = true
      failed.value = false
      if (autoStart() && !hasPlayed && !playing.value) enginePlay()
      publish()
    },
    playing() {
      playing.value = true
      failed.value = false
      ready.value = true
      hasPlayed = true
      const track = current.value
      if (track && track.id !== lastStartedId) {
        lastStartedId = track.id
        emit('started', track)
      }
      if (!sessionStarted) {
        sessionStarted = true
        session.start(family())
      }
      publish({ playing: true })
    },
    pause() {
      playing.value = false
      publish({ playing: false })
    },
    ended() {
      emit('ended')
      advance()
    },
    timeupdate() {
      position.value = engineNumber('currentTime')
    },
    durationchange() {
      const d = engineNumber('duration')
      if (d > 0) duration.value = d
      publish()
    },
    error(e) {
      console.warn('[music] play error', e?.errorMessage || e?.message || e?.errorType || String(e ?? ''))
      failed.value = true
      playing.value = false
      publish({ playing: false })
      speak(TRACK_FAILED_SPEECH)
    },
  }

  /** Builds the engine for the route's track (on entering, and on retry). */
  function buildEngine() {
    destroyEngine()
    const el = container()
    const list = tracks.value
    if (!el || !list.length) return
    index.value = startIndex(list, toValue(inputs.currentId))
    const track = list[index.value]
    // The first engine may adopt the element the home page warmed for this track.
    const warmed = hasPlayed ? null : takeWarmed(track.resourceUrl)
    releaseOtherWarm()
    let built
    try {
      built = createEngine(el, track, autoStart(), warmed)
    } catch (e) {
      console.warn('[music] play error', e?.message ?? e)
      releaseWarmed(warmed)
      failed.value = true
      return
    }
    engine.value = built
    for (const name of ENGINE_EVENTS) built.on(name, (e) => handlers[name](e))
    // A warmed element that already holds data fired its canplay (and its
    // duration) before anyone listened: catch up, or the page waits forever.
    if (warmed && warmed.readyState >= HAVE_FUTURE_DATA) {
      handlers.durationchange()
      handlers.canplay()
    }
  }

  /** Selects track `a` (restarting it when it is the current one). */
  function select(a, announce = true) {
    const list = tracks.value
    if (!list.length || a < 0 || a >= list.length || switching) return
    const track = list[a]
    if (!track.resourceUrl) return
    switching = true
    index.value = a
    position.value = 0
    duration.value = 0
    failed.value = false
    if (announce) emit('change', track.id)
    publish({ playing: true, position: 0 })
    if (!engine.value) {
      switching = false
      buildEngine()
    } else {
      try {
        engine.value.playNext({
          url: track.resourceUrl,
          vid: String(track.id),
          poster: track.coverUrl || '',
          title: track.title,
          autoplay: true,
        })
      } catch (e) {
        console.warn('[music] playNext failed', e?.message ?? e)
        try {
          engine.value.config.url = track.resourceUrl
          engine.value.currentTime = 0
          const p = engine.value.play()
          if (p && typeof p.catch === 'function') p.catch(() => {})
        } catch {
          failed.value = true
        }
      }
    }
    switching = false
  }

  function advance() {
    const n = tracks.value.length
    if (n === 1) return select(0)
    const to = advanceIndex(mode.value, index.value, n, random)
    if (to === null) {
      playing.value = false
      publish({ playing: false })
      return
    }
    select(to)
  }

  function next() {
    const to = nextIndex(mode.value, index.value, tracks.value.length)
    if (to !== null) select(to)
  }

  function prev() {
    const to = prevIndex(mode.value, index.value, tracks.value.length)
    if (to !== null) select(to)
  }

  function choose(r) {
    select(r, false)
    const track = tracks.value[r]
    if (track) emit('change', track.id)
  }

  function retry() {
    failed.value = false
    ready.value = false
    buildEngine()
  }

  function togglePlay() {
    if (!engine.value) return
    if (failed.value) retry()
    else if (playing.value) enginePause()
    else enginePlay()
  }

  function back15() {
    engineSeek(backTarget(engineNumber('currentTime')))
  }

  function forward15() {
    engineSeek(forwardTarget(engineNumber('currentTime'), engineNumber('duration')))
  }

  function seekTo(value) {
    const t = Number(value) || 0
    position.value = t
    engineSeek(t)
    publish({ position: t })
  }

  function seekCommand(value) {
    const target = seekCommandTarget(value, engineNumber('duration'))
    engineSeek(target)
    position.value = target
    publish({ position: target })
  }

  function cycleMode() {
    mode.value = nextMode(mode.value)
  }

  // The commands of the media session and a native wrapper.
  media.install()
  media.setActions({
    play: enginePlay,
    pause: enginePause,
    stop: enginePause,
    prev,
    next,
    seek: seekCommand,
  })

  // The route names another track (a change the player made finds it set already).
  watch(
    () => toValue(inputs.currentId),
    (id) => {
      const i = tracks.value.findIndex((t) => t.id === id)
      if (i >= 0 && i !== index.value) select(i)
    },
  )

  // New distance settings restart the session, once something has played.
  const distanceKey = computed(() => {
    const f = family()
    return f ? [f.screenDistanceEnabled, f.screenDistanceApp, f.screenDistancePad, f.screenDistancePc].join('-') : ''
  })
  watch(distanceKey, () => {
    if (hasPlayed) session.start(family())
  })

  onScopeDispose(() => {
    session.stop()
    media.clear()
    destroyEngine()
  })

  return {
    tracks,
    current,
    engine,
    playing,
    failed,
    ready,
    index,
    position,
    duration,
    mode,
    playlistOpen,
    session,
    buildEngine,
    select,
    next,
    prev,
    choose,
    retry,
    togglePlay,
    back15,
    forward15,
    seekTo,
    seekCommand,
    cycleMode,
  }
}
