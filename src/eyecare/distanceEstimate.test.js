import { describe, it, expect } from 'vitest'
import {
  BOX_PER_EYE,
  CHILD_IPD_SAFE_CM,
  FOV_RANGE_DEG,
  SAFE_FOV_DEG,
  checkReading,
  estimateDistance,
  focalPx,
  uncalibratedScale,
} from './distanceEstimate.js'

// A device whose eyes read 40 px apart at 50 cm and whose box reads 100 px at 50 cm.
const DEVICE = { eyeK: 2000, boxK: 5000 }

// A face: box at (x, y) of height h (width 0.85 h), eyes `eye` px apart on a line
// tilted by `rollDeg`, centred a third of the way down the box.
function face({ x = 100, y = 50, h = 100, eye = 40, rollDeg = 0, eyes = true } = {}) {
  const cx = x + (h * 0.85) / 2
  const cy = y + h / 3
  const dx = (eye / 2) * Math.cos((rollDeg * Math.PI) / 180)
  const dy = (eye / 2) * Math.sin((rollDeg * Math.PI) / 180)
  return {
    box: { x, y, width: h * 0.85, height: h },
    eyes: eyes ? [{ x: cx - dx, y: cy - dy }, { x: cx + dx, y: cy + dy }] : null,
  }
}

describe('the distance of one reading', () => {
  // [what, reading, calibration, canvas width, expected {cm, cue} or null]
  it.each([
    ['eyes 40 px apart on a calibrated device: the eyes measure', face(), DEVICE, 320, { cm: 50, cue: 'eyes' }],
    ['twice as far: half the eye distance, half the box', face({ h: 50, eye: 20 }), DEVICE, 320, { cm: 100, cue: 'eyes' }],
    ['the eyes win over the box when both are believable', face({ h: 110, eye: 40 }), DEVICE, 320, { cm: 50, cue: 'eyes' }],
    ['a rolled head (20°) measures the same', face({ rollDeg: 20 }), DEVICE, 320, { cm: 50, cue: 'eyes' }],
    ['a 640-px canvas: pixels count half', face({ h: 200, eye: 80 }), DEVICE, 640, { cm: 50, cue: 'eyes' }],
    ['no landmarks: the box', face({ eyes: false }), DEVICE, 320, { cm: 50, cue: 'box' }],
    ['a box-only reading (built-in detector)', { box: { height: 125 } }, DEVICE, 320, { cm: 40, cue: 'box' }],
    ['eyes outside the box: the box', { ...face(), eyes: [{ x: 10, y: 10 }, { x: 50, y: 10 }] }, DEVICE, 320, { cm: 50, cue: 'box' }],
    ['eyes far too close for the box (a turned head): the box', face({ eye: 100 / BOX_PER_EYE / 1.6 }), DEVICE, 320, { cm: 50, cue: 'box' }],
    ['eyes far too wide for the box: the box', face({ eye: 100 / BOX_PER_EYE / 0.6 }), DEVICE, 320, { cm: 50, cue: 'box' }],
    ['both eyes on one point: the box', face({ eye: 0 }), DEVICE, 320, { cm: 50, cue: 'box' }],
    ['a landmark that is not a number: the box', { ...face(), eyes: [{ x: NaN, y: 1 }, { x: 2, y: 1 }] }, DEVICE, 320, { cm: 50, cue: 'box' }],
    ['one eye only: the box', { ...face(), eyes: [{ x: 130, y: 83 }] }, DEVICE, 320, { cm: 50, cue: 'box' }],
    ['no face', null, DEVICE, 320, null],
    ['a box of height 0', { box: { height: 0 }, eyes: null }, DEVICE, 320, null],
    ['a speck of 4 px is no face, not a face 12 m away', face({ h: 4, eye: 1.6 }), DEVICE, 320, null],
    ['a box taller than the canvas is no face, not a face touching the lens', face({ h: 400, eye: 160 }), DEVICE, 320, null],
    ['a box height that is not a number', { box: { height: 'tall' } }, DEVICE, 320, null],
  ])('%s', (_, reading, calibration, width, expected) => {
    const got = estimateDistance(reading, calibration, width)
    if (expected === null) expect(got).toBeNull()
    else {
      expect(got.cue).toBe(expected.cue)
      expect(got.cm).toBeCloseTo(expected.cm, 5)
    }
  })

  it('says why the landmarks were not believed', () => {
    expect(checkReading({ ...face(), eyes: [{ x: 10, y: 10 }, { x: 50, y: 10 }] }).why).toBe('eyes outside the box')
    expect(checkReading(face({ eye: 15 })).why).toBe('eye distance off the box')
    expect(checkReading(face({ eyes: false })).why).toBe('no landmarks')
    expect(checkReading(face()).why).toBe('')
  })

  it('every estimate stays between 10 cm and 3 m', () => {
    const calibrations = [DEVICE, { eyeK: 1e6, boxK: 1e6 }, { eyeK: 1e-3, boxK: 1e-3 }, null]
    for (const k of calibrations) {
      for (const h of [8, 12, 50, 100, 200, 260]) {
        for (const eye of [0, h / BOX_PER_EYE]) {
          const got = estimateDistance(face({ h, eye }), k)
          expect(got.cm).toBeGreaterThanOrEqual(10)
          expect(got.cm).toBeLessThanOrEqual(300)
        }
      }
    }
  })
})

describe('without calibration', () => {
  it('takes the smallest plausible child face and the widest plausible camera', () => {
    expect(SAFE_FOV_DEG).toBe(FOV_RANGE_DEG[1])
    expect(uncalibratedScale().eyeK).toBeCloseTo(CHILD_IPD_SAFE_CM * focalPx(90), 6)
    expect(focalPx(90)).toBeCloseTo(160, 6)
    expect(uncalibratedScale().boxK).toBeCloseTo(uncalibratedScale().eyeK * BOX_PER_EYE, 6)
  })

  it('reads a child as near or nearer than the child is, whatever the camera in the plausible range', () => {
    // a child with 5.1-cm eyes (4–6 years) at 30–80 cm in front of 55–90° cameras
    for (const fov of [55, 65, 75, 90]) {
      for (let d = 30; d <= 80; d += 5) {
        const eye = (5.1 * focalPx(fov)) / d
        const got = estimateDistance(face({ h: eye * BOX_PER_EYE, eye }), null)
        expect(got.cue).toBe('eyes')
        expect(got.cm).toBeLessThanOrEqual(d)
      }
    }
  })

  it('an invalid stored scale counts as none', () => {
    const reading = face()
    const safe = estimateDistance(reading, null).cm
    for (const k of [{ eyeK: 0, boxK: 5000 }, { eyeK: NaN, boxK: 1 }, { eyeK: 2000 }, 'x']) {
      expect(estimateDistance(reading, k).cm).toBe(safe)
    }
  })
})
