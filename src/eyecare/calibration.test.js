import { describe, it, expect } from 'vitest'
import {
  CALIBRATION_KEY,
  MESSAGES,
  calibrate,
  loadCalibration,
  resetCalibration,
  saveCalibration,
} from './calibration.js'
import { ADULT_IPD_CM, ADULT_IPD_SAFE_CM, BOX_PER_EYE, CHILD_IPD_SAFE_CM, estimateDistance, focalPx } from './distanceEstimate.js'

function memoryStorage() {
  const m = new Map()
  return {
    getItem: (k) => (m.has(k) ? m.get(k) : null),
    setItem: (k, v) => m.set(k, String(v)),
    removeItem: (k) => m.delete(k),
    m,
  }
}

// What a camera with focal length `f` px sees of eyes `ipd` cm apart at `d` cm; `wobble` px of jitter.
function readingsOf({ f = focalPx(65), ipd = 5.0, d = 50, wobble = [0.2, -0.2, 0.1, 0, -0.1, 0.3, -0.3, 0, 0.1, -0.1] } = {}) {
  return wobble.map((w) => {
    const eye = (ipd * f) / d + w
    const h = eye * BOX_PER_EYE
    const width = h * 0.85
    const left = 100 + (width - eye) / 2
    return { box: { x: 100, y: 40, width, height: h }, eyes: [{ x: left, y: 40 + h / 3 }, { x: left + eye, y: 40 + h / 3 }] }
  })
}

const what = { distanceCm: 50, who: 'child', at: '2026-12-18T10:00:00.000Z', deviceClass: 'pc' }

describe('calibration', () => {
  it('with the child: learns the child and the camera together, so the child then reads true at any distance', () => {
    const result = calibrate(readingsOf({ f: focalPx(90), ipd: 5.3 }), what)
    expect(result.ok).toBe(true)
    expect(result.message).toBe(MESSAGES.ok)
    for (const d of [30, 45, 80]) {
      const [r] = readingsOf({ f: focalPx(90), ipd: 5.3, d, wobble: [0] })
      expect(estimateDistance(r, result.calibration).cm).toBeCloseTo(d, 0)
    }
    expect(result.calibration).toMatchObject({ version: 1, who: 'child', distanceCm: 50, deviceClass: 'pc', readings: 10 })
  })

  it('with a grown-up: learns only the camera, and never makes the child look further than the child is', () => {
    // grown-ups with small to large eyes, children with small to large eyes, narrow to wide cameras
    for (const fov of [55, 65, 75, 90]) {
      for (const adult of [5.5, ADULT_IPD_CM, ADULT_IPD_SAFE_CM]) {
        const result = calibrate(readingsOf({ f: focalPx(fov), ipd: adult }), { ...what, who: 'adult' })
        expect(result.ok).toBe(true)
        expect(result.calibration.who).toBe('adult')
        for (const child of [CHILD_IPD_SAFE_CM, 4.95, 5.1]) {
          for (const d of [30, 60]) {
            const [r] = readingsOf({ f: focalPx(fov), ipd: child, d, wobble: [0] })
            expect(estimateDistance(r, result.calibration).cm).toBeLessThanOrEqual(d + 0.01)
          }
        }
      }
    }
  })

  it('typed distances: another distance calibrates as well; one out of range is refused', () => {
    const r = calibrate(readingsOf({ d: 70 }), { ...what, distanceCm: 70 })
    expect(r.ok).toBe(true)
    const [far] = readingsOf({ d: 35, wobble: [0] })
    expect(estimateDistance(far, r.calibration).cm).toBeCloseTo(35, 0)
    expect(calibrate(readingsOf(), { ...what, distanceCm: 5 })).toEqual({ ok: false, reason: 'distance', message: MESSAGES.distance })
    expect(calibrate(readingsOf(), { ...what, distanceCm: 'abc' }).reason).toBe('distance')
  })

  it.each([
    ['no face at all', Array(10).fill(null), 'noFace'],
    ['only five of ten readings with a face', [...readingsOf().slice(0, 5), ...Array(5).fill(null)], 'noFace'],
    ['faces without believable eyes', readingsOf().map((r) => ({ ...r, eyes: null })), 'noFace'],
    ['the child moved: readings scatter', readingsOf({ wobble: [0, 6, -6, 5, -5, 7, -7, 0, 4, -4] }), 'scattered'],
    ['a size no child at 50 cm has (the parent typed the wrong distance)', readingsOf({ d: 50 * 4 }), 'implausible'],
  ])('refuses: %s, with its message', (_, readings, reason) => {
    const r = calibrate(readings, what)
    expect(r).toEqual({ ok: false, reason, message: MESSAGES[reason] })
  })

  it('is stored under its key, read back with its scale, and reset', () => {
    const s = memoryStorage()
    expect(loadCalibration(s)).toBeNull()
    const { calibration } = calibrate(readingsOf(), what)
    expect(saveCalibration(calibration, s)).toBe(true)
    expect([...s.m.keys()]).toEqual([CALIBRATION_KEY])
    const back = loadCalibration(s)
    expect(back).toMatchObject(calibration)
    expect(back.scale).toEqual({ eyeK: calibration.eyeK, boxK: calibration.boxK })
    resetCalibration(s)
    expect(loadCalibration(s)).toBeNull()
  })

  it('a damaged or foreign stored value counts as not calibrated', () => {
    const s = memoryStorage()
    for (const raw of ['{', '{"version":2,"eyeK":1,"boxK":1}', '{"version":1,"eyeK":-1,"boxK":1}', 'null']) {
      s.setItem(CALIBRATION_KEY, raw)
      expect(loadCalibration(s)).toBeNull()
    }
    const throwing = { getItem: () => { throw new Error('denied') }, setItem: () => { throw new Error('full') } }
    expect(loadCalibration(throwing)).toBeNull()
    expect(saveCalibration({ version: 1 }, throwing)).toBe(false)
  })
})
