// The eye-care session of one player view: counts the seconds the media
// really plays against the family's daily allowance, pauses playback behind
// the limit overlay when it is used up, and lowers the media volume while a
// sentence is spoken. It runs the camera distance guard with the family's
// threshold: a toast and a spoken reminder when the child sits too close, the
// distance pause after three reminders, and snapshots of those moments.
//
// Privacy: the daily-limit overlay closes the camera for the rest of the
// session; under either overlay nothing but its own button starts the media
// again; a snapshot still being taken or uploaded when the session stops is
// dropped.
import { ref } from 'vue'
import { speak as speakAloud, stopSpeaking } from '../audio/speech.js'
import { getStoredFamily } from '../api/session.js'
import { ProximityGuard } from './proximityGuard.js'
import { uploadSnapshot } from './snapshotUpload.js'
import { holdMedia, releaseMedia } from './mediaHold.js'
import { afterPaintWhenIdle } from '../platform/idle.js'
import { freshSnapshotCounts, snapshotLogLine, takeSnapshotTurn } from './snapshotRules.js'
import {
  TICK_MS,
  LIMIT_SPEECH,
  addSeconds,
  allowanceMinutes,
  deviceClass,
  distanceThresholdCm,
  duckDurationMs,
  duckedVolume,
  limitReached,
  shouldRestoreVolume,
} from './playSessionRules.js'

const TOAST_MS = 4000
// The camera opens once the media's first frames are on screen (at the latest
// this long after the start): opening it, its video and the detector at the
// same moment held the start of playback back.
export const GUARD_SETTLE_MS = 1000
const settleAfterStart = () => new Promise((resolve) => afterPaintWhenIdle(resolve, { timeoutMs: GUARD_SETTLE_MS }))
const RESUME_SPEECH = '真棒！坐得远远的，继续看咯～'

/**
 * @param {() => (HTMLMediaElement|null)} getMedia the current media element, or none
 * @param {{get: () => number, set: (v: number) => void}} [volume] the player's volume; the element's without it
 * @param {{speak?: Function, stopSpeaking?: Function, guard?: ProximityGuard, uploadSnapshot?: Function, deviceClass?: Function, settle?: () => Promise<void>}} [deps]
 *   speech, the distance guard, the snapshot upload, the device class and the wait before the camera opens, replaceable in tests
 */
export function usePlaySession(getMedia, volume, deps = {}) {
  const say = deps.speak ?? speakAloud
  const hush = deps.stopSpeaking ?? stopSpeaking
  const guard = deps.guard ?? new ProximityGuard()
  const upload = deps.uploadSnapshot ?? uploadSnapshot
  const deviceClassNow = deps.deviceClass ?? deviceClass
  const settle = deps.settle ?? settleAfterStart

  const showTimeLimit = ref(false)
  const showDistancePause = ref(false)
  const distanceToast = ref('')

  let family = null
  let ticker = null
  let duckTimer = null
  let savedVolume = null
  let duckedTo = 0
  let activeThreshold = 0
  let toastTimer = null
  let snapshots = freshSnapshotCounts()
  // Aborted by `stop`: snapshots on their way are dropped.
  let snapshotRun = new AbortController()
  // Set by the daily limit: the camera stays closed until `stop`.
  let cameraClosed = false
  const holdToken = {}
  let heldEl = null
  // Guard starts and stops run one after another, so that one session never
  // holds two camera streams.
  let guardQueue = Promise.resolve()
  const queueGuard = (job) => {
    guardQueue = guardQueue.then(job).catch((e) => console.warn('[proximity]', e))
    return guardQueue
  }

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

  const overlayShown = () => showTimeLimit.value || showDistancePause.value

  function ensureTicker() {
    if (!ticker) ticker = setInterval(tick, TICK_MS)
  }

  // Any play under an overlay (the player's controls, a remote key, the
  // system media controls) is paused at once.
  function onHeldPlay(event) {
    try {
      event.target.pause()
    } catch {
      // ignored
    }
  }

  function watchHeldMedia(el) {
    if (el === heldEl) return
    heldEl?.removeEventListener?.('play', onHeldPlay)
    heldEl = el
    heldEl?.addEventListener?.('play', onHeldPlay)
  }

  /** Puts the page's media on hold while an overlay is up, and lets it go after. */
  function syncHold() {
    if (overlayShown()) {
      holdMedia(holdToken)
      watchHeldMedia(media())
      // the ticker pauses media that plays under an overlay, allowance or not
      ensureTicker()
      pauseMedia()
    } else {
      releaseMedia(holdToken)
      watchHeldMedia(null)
    }
  }

  /** Closes the camera for the rest of this session. */
  function closeCamera() {
    cameraClosed = true
    activeThreshold = 0
    dropSnapshots()
    guard.stop()
    queueGuard(() => guard.stop())
  }

  function dropSnapshots() {
    snapshotRun.abort()
    snapshotRun = new AbortController()
  }

  function reachLimit() {
    if (showTimeLimit.value) return
    pauseMedia()
    showTimeLimit.value = true
    syncHold()
    closeCamera()
    say(LIMIT_SPEECH)
  }

  function tick() {
    if (overlayShown()) {
      watchHeldMedia(media())
      pauseMedia()
      return
    }
    if (!(allowanceMinutes(family) > 0)) return
    const el = media()
    if (!el || el.paused) return
    addSeconds(familyId(), 1)
    if (limitReached(family, familyId())) reachLimit()
  }

  function clearToast() {
    clearTimeout(toastTimer)
    toastTimer = null
    distanceToast.value = ''
  }

  function showPause() {
    showDistancePause.value = true
    syncHold()
  }

  async function requestSnapshot(kind, cm) {
    if (!takeSnapshotTurn(snapshots, family, Date.now())) return
    const counts = snapshots
    const { signal } = snapshotRun
    const picture = await guard.capture()
    if (!picture || signal.aborted) return
    const uploaded = await upload(
      picture.blob,
      { kind, distanceCm: picture.distanceCm ?? cm, deviceClass: deviceClassNow() },
      { signal },
    )
    if (signal.aborted) return
    console.info(snapshotLogLine(uploaded, counts))
  }

  function guardCallbacks(name) {
    return {
      onRemind(cm) {
        distanceToast.value = name + '小朋友，你离屏幕太近了'
        duckAndSpeak(name + '小朋友，你离屏幕太近了，坐远一点哦')
        requestSnapshot('remind', cm).catch(() => {})
        clearTimeout(toastTimer)
        toastTimer = setTimeout(clearToast, TOAST_MS)
      },
      onGiveUp(cm) {
        if (showDistancePause.value) return
        showPause()
        duckAndSpeak(name + '，你离屏幕太近啦，坐远一点，保护我们的大眼睛哦～')
        requestSnapshot('pause', cm).catch(() => {})
      },
      onRecovered() {
        snapshots.perEvent = 0
        clearToast()
      },
    }
  }

  function updateGuard() {
    const threshold = distanceThresholdCm(family, deviceClassNow())
    const name = family?.nickname || '宝贝'
    return queueGuard(async () => {
      if (!family || cameraClosed) return
      if (threshold <= 0) {
        if (guard.isRunning()) await guard.stop()
        activeThreshold = 0
        return
      }
      const wasRunning = guard.isRunning()
      if (wasRunning && threshold === activeThreshold) return
      if (!wasRunning) {
        await settle()
        // stopped or closed while the first frames were drawn
        if (!family || cameraClosed) return
      }
      if (wasRunning) await guard.stop()
      activeThreshold = threshold
      if (!wasRunning) snapshots = freshSnapshotCounts()
      // A guard that cannot start leaves playback without distance protection.
      await guard.start(threshold, guardCallbacks(name))
    })
  }

  /** Begins or updates the session for `family` (the episode counts as started). */
  function start(next) {
    if (!next) return undefined
    family = next
    if (allowanceMinutes(family) > 0) {
      // The ticker runs behind a used-up allowance too: the player may still
      // start the media after the overlay is up, and the next tick pauses it.
      ensureTicker()
      if (limitReached(family, familyId())) {
        reachLimit()
        return guardQueue
      }
    }
    return updateGuard()
  }

  /** The child pressed the distance pause's button. */
  function resumeFromDistance() {
    showDistancePause.value = false
    syncHold()
    snapshots.perEvent = 0
    guard.resetAfterPause()
    restoreVolume()
    if (!showTimeLimit.value) resumeMedia()
    say(RESUME_SPEECH)
  }

  /** A new episode or track began; the limit overlay stays. */
  function resetAfterEpisodeChange() {
    restoreVolume()
    if (showDistancePause.value) {
      showDistancePause.value = false
      syncHold()
      guard.resetAfterPause()
    }
  }

  /** The view goes away: every timer is released and the volume put back. */
  function stop() {
    family = null
    activeThreshold = 0
    snapshots = freshSnapshotCounts()
    dropSnapshots()
    cameraClosed = false
    clearInterval(ticker)
    ticker = null
    // released at once (a start still opening the camera gives it back too),
    // and queued so that a later start waits for it
    guard.stop()
    queueGuard(() => guard.stop())
    clearToast()
    restoreVolume()
    showTimeLimit.value = false
    showDistancePause.value = false
    syncHold()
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
    duckAndSpeak,
  }
}
