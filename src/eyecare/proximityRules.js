// Rules of the camera distance guard: the distance estimate from the face's
// height in the detection canvas, and the closeness counting that turns a
// series of readings into reminders, a give-up and a recovery.

export const FACE_HEIGHT_CM = 20
export const FIELD_OF_VIEW_DEG = 65
export const DETECT_INTERVAL_MS = 1200
export const CLOSE_READINGS_FOR_REMIND = 2
export const REMINDERS_BEFORE_GIVE_UP = 3
export const RECOVERY_MS = 8000
export const MIN_REMIND_GAP_MS = 4000
export const ESTIMATE_LOG_MS = 5000
export const CANVAS_WIDTH = 320
export const CANVAS_HEIGHT = 240
export const SNAPSHOT_MAX_WIDTH = 640
export const JPEG_QUALITY = 0.72

/** Distance in cm of a face `heightPx` high in a canvas `canvasWidth` wide. */
export function estimateCm(heightPx, canvasWidth = CANVAS_WIDTH) {
  const width = canvasWidth > 0 ? canvasWidth : CANVAS_WIDTH
  const focal = width / 2 / Math.tan(((FIELD_OF_VIEW_DEG / 2) * Math.PI) / 180)
  return (FACE_HEIGHT_CM * focal) / heightPx
}

/** The closeness counters of a guard that has seen nothing yet. */
export function freshCloseness() {
  return { closeStreak: 0, reminders: 0, lastRemindAt: 0, lastCloseAt: 0 }
}

/**
 * One reading: `cm` is the rounded estimate, or null when no face was seen.
 * Updates `state` in place and returns the callbacks to make, in order, as
 * [name, ...args] (`remind` with cm and count, `giveUp` with cm, `recovered`).
 */
export function closenessStep(state, cm, thresholdCm, now) {
  const events = []
  if (cm === null) {
    if (state.lastCloseAt && now - state.lastCloseAt > RECOVERY_MS) {
      state.closeStreak = 0
      state.reminders = 0
      events.push(['recovered'])
    }
    return events
  }
  if (cm >= thresholdCm) {
    if (state.closeStreak > 0 || state.reminders > 0) events.push(['recovered'])
    state.closeStreak = 0
    state.lastCloseAt = 0
    if (state.lastRemindAt && now - state.lastRemindAt > RECOVERY_MS) state.reminders = 0
    return events
  }
  state.closeStreak += 1
  state.lastCloseAt = now
  if (state.reminders >= REMINDERS_BEFORE_GIVE_UP) {
    events.push(['giveUp', cm])
    return events
  }
  if (state.closeStreak >= CLOSE_READINGS_FOR_REMIND &&
    (!state.lastRemindAt || now - state.lastRemindAt >= MIN_REMIND_GAP_MS)) {
    state.reminders += 1
    state.lastRemindAt = now
    state.closeStreak = 0
    events.push(['remind', cm, state.reminders])
  }
  return events
}

/** The JPEG size for a camera frame of `width` × `height` (640 × 480 when unknown). */
export function snapshotSize(width, height, maxWidth = SNAPSHOT_MAX_WIDTH) {
  const w = width > 0 ? width : 640
  const h = height > 0 ? height : 480
  const scale = Math.min(1, maxWidth / w)
  return { width: Math.max(1, Math.round(w * scale)), height: Math.max(1, Math.round(h * scale)) }
}
