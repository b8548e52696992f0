// The video player's attempts: each new episode or retry is an attempt that
// waits for the start (the player's "ready" or a poll of the media element),
// gives up after a timeout, and fails with a reason. The first start of an
// attempt starts the play session.
import { nextTick, onScopeDispose, ref, shallowRef, toValue, watch } from 'vue'
import { PLAY_FAILED_SPEECH, START_POLL_MS, START_TIMEOUT_MS, START_TIMEOUT_REASON, distanceSettingsKey, mediaIsPlaying } from './playerRules.js'

/**
 * @param {object} options
 * @param {import('vue').MaybeRefOrGetter<object|null>} options.episode  the episode shown
 * @param {import('vue').MaybeRefOrGetter<object|null>} options.family   the family record for the play session
 * @param {object} options.session          the play session (start, resetAfterEpisodeChange, stop)
 * @param {() => (HTMLMediaElement|null)} options.getMedia
 * @param {() => void} options.pausePlayer  pauses the player; errors swallowed
 * @param {() => void} options.onStarted    the attempt's first start
 * @param {(url: string) => (HTMLVideoElement|null)} options.takePreloaded
 * @param {() => void} options.releasePreload
 * @param {(el: HTMLVideoElement) => void} options.releaseElement  unloads a handed-over element left unused
 * @param {(text: string) => void} options.speak
 */
export function useVideoStart({
  episode,
  family,
  session,
  getMedia,
  pausePlayer,
  onStarted,
  takePreloaded,
  releasePreload,
  releaseElement,
  speak,
}) {
  const started = ref(false)
  const failed = ref(false)
  const attempt = ref(0)
  const preloadedEl = shallowRef(null)
  let startedOnce = false
  let timeoutTimer = null
  let pollTimer = null

  function clearTimers() {
    clearTimeout(timeoutTimer)
    clearInterval(pollTimer)
    timeoutTimer = null
    pollTimer = null
  }

  function markStarted() {
    if (startedOnce) return
    startedOnce = true
    started.value = true
    failed.value = false
    clearTimers()
    onStarted()
    session.start(toValue(family) ?? null)
  }

  function fail(reason) {
    if (failed.value) return
    failed.value = true
    clearTimers()
    pausePlayer()
    if (reason) console.warn('[video] play failed:', reason)
    speak(PLAY_FAILED_SPEECH)
  }

  function beginDetection() {
    clearTimers()
    timeoutTimer = setTimeout(() => {
      timeoutTimer = null
      if (!started.value && !failed.value) fail(START_TIMEOUT_REASON)
    }, START_TIMEOUT_MS)
    pollTimer = setInterval(() => {
      if (!started.value && !failed.value && mediaIsPlaying(getMedia())) markStarted()
    }, START_POLL_MS)
  }

  function resetAttempt() {
    started.value = false
    failed.value = false
    startedOnce = false
    attempt.value += 1
  }

  // The handed-over element that a retry or leaving the page leaves unused is
  // unloaded once the player that held it has gone (after the next render).
  function dropHandedOver() {
    const unused = preloadedEl.value
    preloadedEl.value = null
    if (unused) nextTick(() => releaseElement(unused))
  }

  function changeEpisode() {
    clearTimers()
    resetAttempt()
    const url = toValue(episode)?.resourceUrl
    preloadedEl.value = url ? takePreloaded(url) : null
    releasePreload()
    session.resetAfterEpisodeChange()
    if (!url) fail('')
    else beginDetection()
  }

  function retry() {
    resetAttempt()
    dropHandedOver()
    beginDetection()
  }

  watch(() => toValue(episode)?.id, changeEpisode, { immediate: true })

  // Distance settings that change after the start (the freshly fetched family
  // record, for one) restart the session's guard with the new threshold.
  watch(
    () => distanceSettingsKey(toValue(family)),
    (key, previous) => {
      if (startedOnce && key !== previous) session.start(toValue(family) ?? null)
    },
  )

  onScopeDispose(() => {
    clearTimers()
    session.stop()
    releasePreload()
    dropHandedOver()
  })

  return { started, failed, attempt, preloadedEl, ready: markStarted, fail, retry }
}
