// One-time calibration of the distance guard on one device: about ten
// readings of a face at a distance the parent measured become the device's
// scales (distanceEstimate.js), kept in local storage.
//
// Who sits there decides what is learned:
//  - the child: the child's own eye distance and the camera together (the
//    scale is measured directly);
//  - a grown-up: only the camera's focal length, from an adult's eye
//    distance taken at the wide end of adults (ADULT_IPD_SAFE_CM, so the
//    focal length errs short); the child's eye distance stays the safe
//    constant, and the focal length is held to that of the narrowest
//    plausible camera, so a grown-up's calibration never makes a child look
//    further away than the child is.
import {
  ADULT_IPD_SAFE_CM,
  BOX_PER_EYE,
  CANVAS_WIDTH,
  CHILD_IPD_SAFE_CM,
  FOV_RANGE_DEG,
  checkReading,
  focalPx,
  validScale,
} from './distanceEstimate.js'

export const CALIBRATION_KEY = 'pavoli.distanceCalibration'
export const CALIBRATION_READINGS = 10
export const CALIBRATION_GAP_MS = 300
export const DEFAULT_CALIBRATION_CM = 50
export const CALIBRATION_CM_RANGE = Object.freeze([25, 120])
/** At least this many of the readings must show the eyes. */
export const MIN_GOOD_READINGS = 6
/** The readings' eye distances may spread this much (standard deviation over the mean). */
export const MAX_SPREAD = 0.08
/** A child's measured scale must fit eye distances of 4–6.5 cm and cameras of 45–110°. */
export const CHILD_SCALE_RANGE = Object.freeze([4 * focalPx(110), 6.5 * focalPx(45)])

export const MESSAGES = Object.freeze({
  ok: '校准好啦！以后会按这台电脑的摄像头来估算距离。',
  noFace: '没有看清楚脸，这次没有保存。请正对屏幕坐好，再试一次。',
  scattered: '测量的时候动来动去，结果不稳定，这次没有保存。请坐稳不动，再试一次。',
  distance: '请输入 25 到 120 厘米之间的距离。',
  implausible: '测出来的大小不太对，这次没有保存。请量好距离再试一次。',
  noCamera: '摄像头没有打开，这次没有保存。',
})

const median = (values) => {
  const s = [...values].sort((a, b) => a - b)
  const m = s.length >> 1
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2
}

function spread(values) {
  const mean = values.reduce((a, b) => a + b, 0) / values.length
  const variance = values.reduce((a, v) => a + (v - mean) ** 2, 0) / values.length
  return Math.sqrt(variance) / mean
}

/**
 * Turns readings of a face at `distanceCm` into a calibration, or refuses.
 * @param {Array<object|null>} readings faces as `checkReading` takes them (null: no face)
 * @param {{distanceCm: number, who: 'child'|'adult', at: string, deviceClass: string, canvasWidth?: number}} what
 * @returns {{ok: true, calibration: object, message: string} | {ok: false, reason: string, message: string}}
 */
export function calibrate(readings, { distanceCm, who, at, deviceClass, canvasWidth = CANVAS_WIDTH }) {
  const refuse = (reason) => ({ ok: false, reason, message: MESSAGES[reason] })
  const d = Number(distanceCm)
  if (!(d >= CALIBRATION_CM_RANGE[0] && d <= CALIBRATION_CM_RANGE[1])) return refuse('distance')
  const good = (readings ?? []).map((r) => checkReading(r, canvasWidth)).filter((c) => c.eyePx > 0)
  if (good.length < MIN_GOOD_READINGS) return refuse('noFace')
  const eyes = good.map((c) => c.eyePx)
  if (spread(eyes) > MAX_SPREAD) return refuse('scattered')
  let scale
  if (who === 'adult') {
    const focal = Math.min((d * median(eyes)) / ADULT_IPD_SAFE_CM, focalPx(FOV_RANGE_DEG[0]))
    const eyeK = CHILD_IPD_SAFE_CM * focal
    scale = { eyeK, boxK: eyeK * BOX_PER_EYE }
  } else {
    scale = { eyeK: d * median(eyes), boxK: d * median(good.map((c) => c.boxPx)) }
    if (scale.eyeK < CHILD_SCALE_RANGE[0] || scale.eyeK > CHILD_SCALE_RANGE[1]) return refuse('implausible')
  }
  return {
    ok: true,
    message: MESSAGES.ok,
    calibration: { version: 1, ...scale, who: who === 'adult' ? 'adult' : 'child', distanceCm: d, at, deviceClass, readings: good.length },
  }
}

function storage(s) {
  if (s !== undefined) return s
  try {
    return globalThis.localStorage ?? null
  } catch {
    return null
  }
}

/** The stored calibration with its `scale`, or null (none, unreadable or invalid). */
export function loadCalibration(s) {
  try {
    const raw = storage(s)?.getItem(CALIBRATION_KEY)
    const c = raw ? JSON.parse(raw) : null
    if (c?.version !== 1 || !validScale(c)) return null
    return { ...c, scale: { eyeK: c.eyeK, boxK: c.boxK } }
  } catch {
    return null
  }
}

/** Stores a calibration; false when storage refused it. */
export function saveCalibration(calibration, s) {
  try {
    storage(s).setItem(CALIBRATION_KEY, JSON.stringify(calibration))
    return true
  } catch {
    return false
  }
}

export function resetCalibration(s) {
  try {
    storage(s)?.removeItem(CALIBRATION_KEY)
  } catch {
    // nothing stored, nothing to forget
  }
}
