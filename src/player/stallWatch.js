// Watches a playing video for time that stands still while the data ahead of
// it is already there. The shell's web view sometimes stops a file it has
// fully buffered right after its first frames (readyState back at "current
// data", the time stuck); a seek does not move it, a pause and a play do. A
// video waiting for the network is left alone: its data ahead is missing.

export const STALL_CHECK_MS = 500
/** How long the time may stand still with data ahead before the video is restarted. */
export const STALL_AFTER_MS = 1500
/** Seconds of data ahead of the current time that make a standstill a stall. */
export const STALL_DATA_AHEAD_S = 1
/** Restarts per video at most: a file that keeps stopping is left as it is. */
export const MAX_STALL_RESTARTS = 3

/** Seconds buffered from `time` on, in the range that holds it (0 outside every range). */
export function dataAhead(buffered, time) {
  if (!buffered) return 0
  for (let i = 0; i < buffered.length; i++) {
    const start = buffered.start(i)
    const end = buffered.end(i)
    if (time >= start - 0.05 && time <= end) return end - time
  }
  return 0
}

/**
 * One check's verdict from the video's state and the previous check's time.
 * @returns {'idle'|'moving'|'waiting'|'still'} idle: paused, ended or seeking;
 *   waiting: the time stands but the data ahead is missing
 */
export function stallSample(media, lastTime) {
  if (media.paused || media.ended || media.seeking) return 'idle'
  const time = media.currentTime
  if (time !== lastTime) return 'moving'
  const duration = Number.isFinite(media.duration) ? media.duration : Infinity
  const ahead = dataAhead(media.buffered, time)
  // Data up to the end counts as enough, however little of the file is left.
  return ahead >= STALL_DATA_AHEAD_S || (ahead > 0 && time + ahead >= duration - 0.05) ? 'still' : 'waiting'
}

/**
 * Restarts `media` (pause, then play) when its time has stood still with data
 * ahead for STALL_AFTER_MS, at most MAX_STALL_RESTARTS times. Returns the stop.
 */
export function watchStall(media, { log = console.warn } = {}) {
  if (!media) return () => {}
  let lastTime = -1
  let stillFor = 0
  let restarts = 0
  const timer = setInterval(() => {
    let verdict
    try {
      verdict = stallSample(media, lastTime)
      lastTime = media.currentTime
    } catch {
      return
    }
    if (verdict !== 'still') {
      stillFor = 0
      return
    }
    stillFor += STALL_CHECK_MS
    if (stillFor < STALL_AFTER_MS || restarts >= MAX_STALL_RESTARTS) return
    stillFor = 0
    restarts += 1
    log(`[player] stalled at ${media.currentTime.toFixed(2)} s with its data there; restarting (${restarts})`)
    try {
      media.pause()
      const played = media.play()
      if (played && typeof played.catch === 'function') played.catch(() => {})
    } catch {
      // ignored
    }
  }, STALL_CHECK_MS)
  return () => clearInterval(timer)
}
