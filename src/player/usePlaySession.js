// The eye-care session of one player view: counts the seconds the media
// really plays against the family's daily allowance, pauses playback behind
// the limit overlay when it is used up, and lowers the media volume while a
// sentence is spoken. The camera distance guard is not wired in yet: the
// distance-pause overlay and the toast stay off until it is.
import { ref } from 'vue'
import { speak as speakAloud, stopSpeaking } from '../audio/speech.js'
import { getStoredFamily } from '../api/session.js'
import {
  TICK_MS,
  LIMIT_SPEECH,
  addSeconds,
  allowanceMinutes,
  duckDurationMs,
  duckedVolume,
  limitReached,
  shouldRestoreVolume,
} from './playSessionRules.js'

/**
 * @param {() => (HTMLMediaElement|null)} getMedia the current media element, or none
 * @param {{get: () => number, set: (v: number) => void}} [volume] the player's volume; the element's without it
 * @param {{speak?: (text: string) => void, stopSpeaking?: () => void}} [deps] speech, replaceable in tests
 */
export function usePlaySession(getMedia, volume, deps = {}) {
  const say = deps.speak ?? speakAloud
  const hush = deps.stopSpeaking ?? stopSpeaking

  const showTimeLimit = ref(false)
  const showDistancePause = ref(false)
  const distanceToast = ref('')

  let family = null
  let ticker = null
  let duckTimer = null
  let savedVolume = null
  let duckedTo = 0

  const media = () => {
    try {
      return getMedia() || null
    } catch {
      return null
    }
  }

  function pauseMedia() {
    try {
      media()?.pause()
    } catch {
      // ignored
    }
  }

  function resumeMedia() {
    try {
      const played = media()?.play()
      if (played && typeof played.catch === 'function') played.catch(() => {})
    } catch {
      // ignored
    }
  }

  function readVolume() {
    if (volume) {
      try {
        const v = Number(volume.get())
        if (Number.isFinite(v)) return v
      } catch {
        // falls back to the element
      }
    }
    try {
      const v = media()?.volume
      return typeof v === 'number' && Number.isFinite(v) ? v : 1
    } catch {
      return 1
    }
  }

  function writeVolume(v) {
    if (volume) {
      try {
        volume.set(v)
        return
      } catch {
        // falls back to the element
      }
    }
    try {
      const el = media()
      if (el) el.volume = v
    } catch {
      // ignored
    }
  }

  function restoreVolume() {
    clearTimeout(duckTimer)
    duckTimer = null
    if (savedVolume === null) return
    const saved = savedVolume
    savedVolume = null
    if (shouldRestoreVolume(readVolume(), duckedTo)) writeVolume(saved)
  }

  /** Lowers the volume while `text` is spoken, then puts it back. */
  function duckAndSpeak(text) {
    if (savedVolume === null) savedVolume = readVolume()
    duckedTo = duckedVolume(savedVolume)
    writeVolume(duckedTo)
    clearTimeout(duckTimer)
    duckTimer = setTimeout(restoreVolume, duckDurationMs(text))
    say(text)
  }

  const familyId = () => family?.id ?? getStoredFamily()?.id ?? 0

  function reachLimit() {
    if (showTimeLimit.value) return
    pauseMedia()
    showTimeLimit.value = true
    say(LIMIT_SPEECH)
  }

  function tick() {
    if (showTimeLimit.value || showDistancePause.value) {
      pauseMedia()
      return
    }
    const el = media()
    if (!el || el.paused) return
    addSeconds(familyId(), 1)
    if (limitReached(family, familyId())) reachLimit()
  }

  /** Begins or updates the session for `family` (the episode counts as started). */
  function start(next) {
    if (!next) return
    family = next
    if (allowanceMinutes(family) > 0) {
      // The ticker runs behind a used-up allowance too: the player may still
      // start the media after the overlay is up, and the next tick pauses it.
      if (!ticker) ticker = setInterval(tick, TICK_MS)
      if (limitReached(family, familyId())) reachLimit()
    }
  }

  /** The child pressed the distance pause's button. */
  function resumeFromDistance() {
    showDistancePause.value = false
    restoreVolume()
    resumeMedia()
  }

  /** A new episode or track began; the limit overlay stays. */
  function resetAfterEpisodeChange() {
    restoreVolume()
    if (showDistancePause.value) showDistancePause.value = false
  }

  /** The view goes away: every timer is released and the volume put back. */
  function stop() {
    family = null
    clearInterval(ticker)
    ticker = null
    restoreVolume()
    distanceToast.value = ''
    showTimeLimit.value = false
    showDistancePause.value = false
    try {
      hush()
    } catch {
      // ignored
    }
  }

  return {
    showTimeLimit,
    showDistancePause,
    distanceToast,
    start,
    resumeFromDistance,
    resetAfterEpisodeChange,
    stop,
    pauseMedia,
    resumeMedia,
    duckAndSpeak,
  }
}
