// How far the child's face is, in centimetres, from one reading of the face
// detector: the face box and, when the landmark model found them, the centres
// of the two eyes, all in pixels of the detection canvas.
//
// The main cue is the distance between the eye centres, set against a
// child's interpupillary distance. Source: the Pacific University study of
// children's interpupillary distance (College of Optometry thesis, 1993,
// n = 220, far fixation): 49.5 mm at 36–47 months, 51.0 mm at 48–71 months.
// Adults average about 63 mm.
//
// The face box is the second cue. Its size is not assumed: it is a fixed
// multiple of the eye distance, BOX_PER_EYE, measured on real photographs by
// bench/accuracy (the tiny detector's box height over the landmark model's
// eye-centre distance).
//
// A pinhole camera: a length L seen P pixels long at distance D has
// D = L × f / P, with f = (width / 2) / tan(fov / 2) in pixels. A device's
// "scale" k = L × f (cm × px, for a 320-px-wide canvas) is all an estimate
// needs; calibration measures it, and until then it is taken on the safe side.

export const CANVAS_WIDTH = 320

/** Children of 3–6 years, the mean at 36–47 months (Pacific University, 1993). */
export const CHILD_IPD_CM = 4.95
/**
 * The child's eye distance assumed when nothing was measured: the smaller
 * end of the plausible range (the 3-year-olds' mean less about 1.5 × a 2.5-mm
 * spread between children), so the estimate errs short.
 */
export const CHILD_IPD_SAFE_CM = 4.6
/** An adult's average interpupillary distance. */
export const ADULT_IPD_CM = 6.3
/**
 * The grown-up's eye distance a calibration with a grown-up assumes: the wide
 * end of adults (the average plus about 1.5 × a 4.5-mm spread). With the
 * average, a grown-up with wide-set eyes would make the camera look narrower
 * than it is, and a child up to 11 % further away than the child is.
 */
export const ADULT_IPD_SAFE_CM = 7.0
/** Webcams' horizontal fields of view range from about 55° to 90°. */
export const FOV_RANGE_DEG = Object.freeze([55, 90])
/** Without calibration: the widest field of view gives the shortest estimate. */
export const SAFE_FOV_DEG = 90
/** The detector's box height over the eye-centre distance, measured (bench/accuracy). */
export const BOX_PER_EYE = 2.5
/** A landmark reading whose box / eye ratio is outside these bounds is not believed. */
export const BOX_PER_EYE_PLAUSIBLE = Object.freeze([BOX_PER_EYE * 0.75, BOX_PER_EYE * 1.35])
/** Eye centres may lie this share of the box's size outside it and still count as inside. */
export const EYE_MARGIN = 0.05
/** Box heights outside these bounds (px, 320-px canvas) are no face at all. */
export const BOX_PX_RANGE = Object.freeze([8, 260])
/** Estimates are clamped to what a camera above a screen can see. */
export const CM_RANGE = Object.freeze([10, 300])

/** Focal length in pixels of a canvas `width` wide with a horizontal field of view `fovDeg`. */
export function focalPx(fovDeg, width = CANVAS_WIDTH) {
  return width / 2 / Math.tan(((fovDeg / 2) * Math.PI) / 180)
}

/** The scales used until the device is calibrated: the smallest plausible child's eyes, the widest camera. */
export function uncalibratedScale() {
  const eyeK = CHILD_IPD_SAFE_CM * focalPx(SAFE_FOV_DEG)
  return { eyeK, boxK: eyeK * BOX_PER_EYE }
}

const finite = (v) => typeof v === 'number' && Number.isFinite(v)

function validBox(box) {
  return !!box && finite(box.height) && box.height > 0 && (box.x === undefined || finite(box.x)) && (box.y === undefined || finite(box.y))
}

/**
 * What of a reading can be believed.
 * @param {{box?: {x?: number, y?: number, width?: number, height: number}, eyes?: Array<{x: number, y: number}>|null}|null} reading
 * @param {number} canvasWidth
 * @returns {{boxPx: number, eyePx: number, why: string}} boxPx 0 means no face; eyePx 0 means the
 *   landmarks are missing or rejected (`why` says which)
 */
export function checkReading(reading, canvasWidth = CANVAS_WIDTH) {
  const scale = CANVAS_WIDTH / (canvasWidth > 0 ? canvasWidth : CANVAS_WIDTH)
  const box = reading?.box
  if (!validBox(box)) return { boxPx: 0, eyePx: 0, why: 'no face' }
  const boxPx = box.height * scale
  if (boxPx < BOX_PX_RANGE[0] || boxPx > BOX_PX_RANGE[1]) return { boxPx: 0, eyePx: 0, why: 'box size' }
  const eyes = reading.eyes
  if (!Array.isArray(eyes) || eyes.length !== 2 || !eyes.every((e) => finite(e?.x) && finite(e?.y))) {
    return { boxPx, eyePx: 0, why: 'no landmarks' }
  }
  if (finite(box.x) && finite(box.y) && finite(box.width)) {
    const mx = box.width * EYE_MARGIN
    const my = box.height * EYE_MARGIN
    const inside = (e) => e.x >= box.x - mx && e.x <= box.x + box.width + mx && e.y >= box.y - my && e.y <= box.y + box.height + my
    if (!eyes.every(inside)) return { boxPx, eyePx: 0, why: 'eyes outside the box' }
  }
  const eyePx = Math.hypot(eyes[0].x - eyes[1].x, eyes[0].y - eyes[1].y) * scale
  const ratio = eyePx > 0 ? boxPx / eyePx : Infinity
  if (!(ratio >= BOX_PER_EYE_PLAUSIBLE[0] && ratio <= BOX_PER_EYE_PLAUSIBLE[1])) return { boxPx, eyePx: 0, why: 'eye distance off the box' }
  return { boxPx, eyePx, why: '' }
}

const clampCm = (cm) => Math.min(CM_RANGE[1], Math.max(CM_RANGE[0], cm))

/**
 * The distance of the face in one reading.
 * @param reading see `checkReading`
 * @param {{eyeK: number, boxK: number}|null} [calibration] the device's scales; the safe ones when none
 * @returns {{cm: number, cue: 'eyes'|'box', why: string}|null} null when there is no face
 */
export function estimateDistance(reading, calibration = null, canvasWidth = CANVAS_WIDTH) {
  const { boxPx, eyePx, why } = checkReading(reading, canvasWidth)
  if (!boxPx) return null
  const k = validScale(calibration) ? calibration : uncalibratedScale()
  if (eyePx > 0) return { cm: clampCm(k.eyeK / eyePx), cue: 'eyes', why }
  return { cm: clampCm(k.boxK / boxPx), cue: 'box', why }
}

/** Whether `k` holds two usable scales. */
export function validScale(k) {
  return !!k && finite(k.eyeK) && finite(k.boxK) && k.eyeK > 0 && k.boxK > 0
}
