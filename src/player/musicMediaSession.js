// What is playing, told to the web view's media session and to a native
// wrapper's media bridge (`window.PavoliMedia`), and the commands that come
// back from both (`window.__pavoliMediaAction`, media-session actions).
// One state per page load, shared by every music player: each player replaces
// the action table with its own handlers when it is created.
import { mergeMediaState, nativeMessage, publishedTimes } from './musicRules.js'

const SESSION_ACTIONS = [
  ['play', 'play'],
  ['pause', 'pause'],
  ['stop', 'stop'],
  ['previoustrack', 'prev'],
  ['nexttrack', 'next'],
]

/**
 * @param {{win?: object, nav?: object}} [globals] the window and navigator; the real ones by default
 */
export function createMusicMediaSession({ win = globalThis.window, nav = globalThis.navigator } = {}) {
  let actions = {}
  let last = null
  let nativeStarted = false
  let lastSent = null
  let installed = false

  const session = () => {
    try {
      return nav?.mediaSession || null
    } catch {
      return null
    }
  }

  const bridge = () => {
    try {
      const media = win?.PavoliMedia
      return media && typeof media.update === 'function' ? media : null
    } catch {
      return null
    }
  }

  function run(action, value) {
    const handler = actions[action]
    if (typeof handler !== 'function') return
    try {
      handler(value)
    } catch (e) {
      console.warn('[music] media action failed:', e?.message ?? e)
    }
  }

  /** Installs the entry points once per page load. */
  function install() {
    if (installed) return
    installed = true
    try {
      if (win) win.__pavoliMediaAction = (action, value = 0) => run(action, action === 'seek' ? Number(value) / 1000 : value)
    } catch {
      // ignored
    }
    const ms = session()
    if (!ms || typeof ms.setActionHandler !== 'function') return
    for (const [name, action] of SESSION_ACTIONS) {
      try {
        ms.setActionHandler(name, () => run(action))
      } catch {
        // an action this web view does not know
      }
    }
    try {
      ms.setActionHandler('seekto', (details) => {
        if (typeof details?.seekTime === 'number') run('seek', details.seekTime)
      })
    } catch {
      // ignored
    }
  }

  /** Replaces the action table (play, pause, stop, prev, next, seek). */
  function setActions(table) {
    actions = { ...table }
  }

  /** Publishes an update (see `mediaUpdate`). */
  function publish(update) {
    const state = mergeMediaState(last, update)
    last = state
    const { d, p } = publishedTimes(state)

    const ms = session()
    if (ms) {
      try {
        const Metadata = win?.MediaMetadata ?? globalThis.MediaMetadata
        if (typeof Metadata === 'function') {
          ms.metadata = new Metadata({
            title: state.title,
            artist: state.artist,
            album: state.album,
            artwork: state.cover ? [{ src: state.cover, sizes: '512x512', type: 'image/jpeg' }] : [],
          })
        }
      } catch {
        // ignored
      }
      try {
        ms.playbackState = state.playing ? 'playing' : 'paused'
      } catch {
        // ignored
      }
      if (d > 0) {
        try {
          ms.setPositionState?.({ duration: d, position: Math.min(p, d), playbackRate: 1 })
        } catch {
          // ignored
        }
      }
    }

    const native = bridge()
    if (!native) return
    if (!nativeStarted && !state.playing) return
    nativeStarted = true
    const text = nativeMessage(state)
    if (text === lastSent) return
    lastSent = text
    try {
      native.update(text)
    } catch {
      // ignored
    }
  }

  /** Forgets everything published and takes the notification away. */
  function clear() {
    last = null
    lastSent = null
    nativeStarted = false
    actions = {}
    const ms = session()
    if (ms) {
      try {
        ms.metadata = null
      } catch {
        // ignored
      }
      try {
        ms.playbackState = 'none'
      } catch {
        // ignored
      }
    }
    try {
      const media = win?.PavoliMedia
      if (media && typeof media.clear === 'function') media.clear()
    } catch {
      // ignored
    }
  }

  return { install, setActions, publish, clear }
}

/** The page's one media state. */
export const musicMediaSession = createMusicMediaSession()
