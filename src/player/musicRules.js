// Rules of the music player: the play modes and which track comes next, the
// playable tracks, time and progress texts, seek targets, and the media state
// published to the media session and a native wrapper. Plain functions.

export const PLAY_MODES = [
  { mode: 'loop', label: '列表循环', icon: '🔁' },
  { mode: 'sloop', label: '单曲循环', icon: '🔂' },
  { mode: 'random', label: '随机播放', icon: '🔀' },
  { mode: 'order', label: '顺序播放', icon: '➡️' },
]

/** The mode's table row (the first mode for an unknown one). */
export function modeInfo(mode) {
  return PLAY_MODES.find((m) => m.mode === mode) ?? PLAY_MODES[0]
}

/** The mode after `mode` in the button's cycle. */
export function nextMode(mode) {
  const i = PLAY_MODES.findIndex((m) => m.mode === mode)
  return PLAY_MODES[(i + 1) % PLAY_MODES.length].mode
}

/** The tracks that can be played: those with a non-empty `resourceUrl`. */
export function playableTracks(tracks) {
  return (Array.isArray(tracks) ? tracks : []).filter((t) => t && typeof t.resourceUrl === 'string' && t.resourceUrl !== '')
}

/** Position of the track with id `id`; 0 when it is not there. */
export function startIndex(tracks, id) {
  const i = tracks.findIndex((t) => t.id === id)
  return i < 0 ? 0 : i
}

/**
 * The track after a track ends, for `n` playable tracks and current index `i`;
 * null when playback stops there ("order" after the last track, or no tracks).
 * @param {() => number} random a number in [0, 1)
 */
export function advanceIndex(mode, i, n, random = Math.random) {
  if (n <= 0) return null
  if (n === 1) return 0
  switch (mode) {
    case 'sloop':
      return i
    case 'random': {
      const r = Math.min(n - 1, Math.floor(random() * n))
      return r === i ? (r + 1) % n : r
    }
    case 'order':
      return i + 1 < n ? i + 1 : null
    default:
      return (i + 1) % n
  }
}

/** The next button: null with fewer than two tracks; past the end, the first in "loop", else the last again. */
export function nextIndex(mode, i, n) {
  if (n < 2) return null
  if (i + 1 < n) return i + 1
  return mode === 'loop' ? 0 : n - 1
}

/** The previous button: null with fewer than two tracks; before the start, the last in "loop", else the first again. */
export function prevIndex(mode, i, n) {
  if (n < 2) return null
  if (i - 1 >= 0) return i - 1
  return mode === 'loop' ? n - 1 : 0
}

/** Seconds as "m:ss", or "h:mm:ss" from one hour on; rounded, never negative. */
export function formatTime(seconds) {
  const total = Math.max(0, Math.round(Number(seconds) || 0))
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = String(total % 60).padStart(2, '0')
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${s}` : `${m}:${s}`
}

/** Progress in percent, 0 while the duration is unknown. */
export function progressPercent(position, duration) {
  if (!duration || !Number.isFinite(duration) || duration <= 0) return 0
  return clamp(((Number(position) || 0) / duration) * 100, 0, 100)
}

/**
 * The forward button's target: 15 s on, at most 0.1 s before the end. Before
 * the engine knows the duration there is no end to keep to (rather than a
 * target of -0.1 s, which would restart the track).
 */
export function forwardTarget(current, duration) {
  const ahead = (Number(current) || 0) + 15
  return duration > 0 ? Math.min(duration - 0.1, ahead) : ahead
}

/** The back button's target. */
export function backTarget(current) {
  return Math.max(0, (Number(current) || 0) - 15)
}

/** A seek command's target: 0.25 s before the end at most when the duration is known, never negative. */
export function seekCommandTarget(value, duration) {
  const v = Number(value) || 0
  const target = duration > 0 ? Math.min(v, duration - 0.25) : v
  return Math.max(0, target)
}

/**
 * The media state to publish for `track`.
 * @param {object} track the current track
 * @param {{collectionTitle?: string, engineDuration?: number, engineTime?: number, playing: boolean}} now
 * @param {{position?: number, playing?: boolean}} given what the caller states
 */
export function mediaUpdate(track, now, given = {}) {
  const artist = now.collectionTitle || '暖豆'
  const engineDuration = Number.isFinite(now.engineDuration) ? now.engineDuration : 0
  return {
    title: track.title ?? '',
    artist,
    album: artist,
    cover: track.coverUrl || null,
    duration: track.duration > 0 ? track.duration : engineDuration || 0,
    position: given.position ?? (Number.isFinite(now.engineTime) ? now.engineTime : 0),
    playing: given.playing ?? !!now.playing,
  }
}

/** `update` merged over the last published state; an empty title keeps the last one. */
export function mergeMediaState(last, update) {
  const merged = { ...(last || {}), ...update }
  if (!update.title && last?.title) merged.title = last.title
  return merged
}

/** Duration and position as published: d ≥ 0, p within [0, d] ([0, max safe] while d is 0). */
export function publishedTimes(state) {
  const d = Math.max(0, Number(state.duration) || 0)
  const p = clamp(Number(state.position) || 0, 0, d > 0 ? d : Number.MAX_SAFE_INTEGER)
  return { d, p }
}

/** The native media message: JSON text with times in whole milliseconds. */
export function nativeMessage(state) {
  const { d, p } = publishedTimes(state)
  return JSON.stringify({
    title: String(state.title ?? ''),
    artist: String(state.artist ?? ''),
    album: String(state.album ?? ''),
    cover: state.cover || '',
    duration: Math.round(d * 1000),
    position: Math.round(p * 1000),
    playing: !!state.playing,
  })
}

function clamp(v, lo, hi) {
  return Math.min(hi, Math.max(lo, v))
}
