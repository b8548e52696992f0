// The eye-care session of one player view: watch time against the family's
// daily allowance, the camera distance guard and their overlays.
//
// NOT BUILT YET. This module keeps the interface that the player views rely
// on so that they can be wired now: the overlay values stay off, `start`,
// `resumeFromDistance`, `resetAfterEpisodeChange` and `stop` do nothing yet.
// Only pausing and resuming the media element work already.
import { ref } from 'vue'

/**
 * @param {() => (HTMLMediaElement|null)} getMedia the current media element, or none
 * @param {{get: () => number, set: (v: number) => void}} [volume] the player's volume; the element's without it
 */
export function usePlaySession(getMedia, volume) {
  const showTimeLimit = ref(false)
  const showDistancePause = ref(false)
  const distanceToast = ref('')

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

  /** Begins or updates the session for `family` (the episode counts as started). Not built yet. */
    function start(family) {}

  /** The child pressed the distance pause's button. Not built yet. */
  function resumeFromDistance() {
    showDistancePause.value = false
    resumeMedia()
  }

  /** A new episode or track began. Not built yet. */
  function resetAfterEpisodeChange() {}

  /** The view goes away. Not built yet beyond hiding the overlays. */
  function stop() {
    showTimeLimit.value = false
    showDistancePause.value = false
    distanceToast.value = ''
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
  }
}
