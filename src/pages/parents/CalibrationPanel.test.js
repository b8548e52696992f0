import { flushPromises, mount } from '@vue/test-utils'
import { describe, expect, it, vi } from 'vitest'
import CalibrationPanel from './CalibrationPanel.vue'
import { CALIBRATION_KEY, MESSAGES, loadCalibration } from '../../eyecare/calibration.js'
import { ProximityGuard } from '../../eyecare/proximityGuard.js'
import { focalPx } from '../../eyecare/distanceEstimate.js'

function memoryStorage() {
  const m = new Map()
  return { getItem: (k) => (m.has(k) ? m.get(k) : null), setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k), m }
}

// A face with eyes `eye` px apart (box 2.5 × that), as the guard reads it.
const faceOf = (eye) => {
  const h = eye * 2.5
  const left = 100 + (h * 0.85 - eye) / 2
  return { box: { x: 100, y: 40, width: h * 0.85, height: h }, eyes: [{ x: left, y: 70 }, { x: left + eye, y: 70 }] }
}

// A guard that starts, gives a few frameless readings while the camera warms up, then `faces`.
function fakeGuard(faces, { starts = true } = {}) {
  const queue = [null, null, ...faces]
  const guard = { start: vi.fn(async () => starts), stop: vi.fn(async () => {}), readOnce: vi.fn(async () => (queue.length ? queue.shift() : faces.at(-1))) }
  return guard
}

function setup(faces, options = {}) {
  const storage = options.storage ?? memoryStorage()
  const said = []
  const reports = []
  const guard = fakeGuard(faces, options)
  const deps = {
    makeGuard: () => guard,
    speak: (t) => said.push(t),
    storage,
    now: () => new Date('2026-12-18T10:00:00.000Z'),
    sleep: async () => {},
    deviceClass: () => 'pc',
    report: async (body) => reports.push(body),
    deviceId: () => 'device-1',
  }
  const w = mount(CalibrationPanel, { props: { deps } })
  return { w, storage, said, reports, guard }
}

// a child with 5-cm eyes at 50 cm before a 75° camera, a little jitter
const steady = [0.1, -0.1, 0.2, 0, -0.2, 0.1, 0, -0.1, 0.2, 0].map((j) => faceOf((5 * focalPx(75)) / 50 + j))

describe('the calibration panel', () => {
  it('shows "未校准", measures ten readings, stores the scale, reports it, and then the guard uses it', async () => {
    const { w, storage, said, reports, guard } = setup(steady)
    expect(w.find('[data-calibration-state]').text()).toContain('未校准')
    await w.find('[data-calibration-start]').trigger('click')
    await flushPromises()
    expect(guard.start).toHaveBeenCalledWith(1, {})
    expect(guard.stop).toHaveBeenCalled()
    expect(w.find('[data-calibration-message]').text()).toBe(MESSAGES.ok)
    expect(said.at(-1)).toBe(MESSAGES.ok)
    expect(w.find('[data-calibration-state]').text()).toContain('已校准')
    expect(w.find('[data-calibration-state]').text()).toContain('2026-12-18，pc，孩子在 50 厘米处校准')
    const stored = loadCalibration(storage)
    expect(stored).toMatchObject({ who: 'child', distanceCm: 50, deviceClass: 'pc', readings: 10 })
    expect(reports).toEqual([{ deviceId: 'device-1', deviceClass: 'pc', calibrated: true, calibratedAt: '2026-12-18T10:00:00.000Z', who: 'child' }])

    // a guard started afterwards reads this device's scale: the child 30 cm away reads 30
    const g = new ProximityGuard({ calibration: () => loadCalibration(storage)?.scale ?? null })
    g.scale = g.env.calibration()
    expect(g.estimateCm(faceOf((5 * focalPx(75)) / 30))).toBe(30)
    w.unmount()
  })

  it('a typed distance and a grown-up: learns the camera only', async () => {
    const adult = Array.from({ length: 10 }, (_, i) => faceOf((6.3 * focalPx(65)) / 70 + (i % 2 ? 0.1 : -0.1)))
    const { w, storage } = setup(adult)
    await w.find('[data-calibration-distance]').setValue(70)
    await w.find('[data-calibration-who="adult"]').setValue(true)
    await w.find('[data-calibration-start]').trigger('click')
    await flushPromises()
    expect(loadCalibration(storage)).toMatchObject({ who: 'adult', distanceCm: 70 })
    expect(w.find('[data-calibration-state]').text()).toContain('大人在 70 厘米处校准')
    w.unmount()
  })

  it.each([
    ['scattered readings', steady.map((f, i) => faceOf(f.eyes[1].x - f.eyes[0].x + (i % 2 ? 4 : -4))), MESSAGES.scattered],
    ['no face', Array(10).fill({ box: null, eyes: null }), MESSAGES.noFace],
  ])('%s: refused with a spoken and written message, nothing stored or reported', async (_, faces, message) => {
    const { w, storage, said, reports } = setup(faces)
    await w.find('[data-calibration-start]').trigger('click')
    await flushPromises()
    expect(w.find('[data-calibration-message]').text()).toBe(message)
    expect(said.at(-1)).toBe(message)
    expect(storage.m.has(CALIBRATION_KEY)).toBe(false)
    expect(reports).toEqual([])
    expect(w.find('[data-calibration-state]').text()).toContain('未校准')
    w.unmount()
  })

  it('a camera that does not open: refused at once', async () => {
    const { w, storage, said, guard } = setup(steady, { starts: false })
    await w.find('[data-calibration-start]').trigger('click')
    await flushPromises()
    expect(said.at(-1)).toBe(MESSAGES.noCamera)
    expect(guard.readOnce).not.toHaveBeenCalled()
    expect(storage.m.size).toBe(0)
    w.unmount()
  })

  it('a distance out of range is refused before the camera opens', async () => {
    const { w, guard, said } = setup(steady)
    await w.find('[data-calibration-distance]').setValue(300)
    await w.find('[data-calibration-start]').trigger('click')
    await flushPromises()
    expect(guard.start).not.toHaveBeenCalled()
    expect(said.at(-1)).toBe(MESSAGES.distance)
    w.unmount()
  })

  it('reset forgets the calibration and reports the device as not calibrated', async () => {
    const { w, storage, reports } = setup(steady)
    await w.find('[data-calibration-start]').trigger('click')
    await flushPromises()
    await w.find('[data-calibration-reset]').trigger('click')
    await flushPromises()
    expect(loadCalibration(storage)).toBeNull()
    expect(w.find('[data-calibration-state]').text()).toContain('未校准')
    expect(reports.at(-1)).toMatchObject({ deviceId: 'device-1', calibrated: false, who: '' })
    w.unmount()
  })
})
