import { describe, it, expect } from 'vitest'
import { closenessStep, estimateCm, freshCloseness, snapshotSize } from './proximityRules.js'

describe('distance estimate from the face height', () => {
  it.each([
    [100, 320, 50],
    [200, 320, 25],
    [120, 320, 42],
    [251, 320, 20],
    [100, 0, 50], // no canvas width: the 320-px canvas
    [100, 640, 100],
  ])('a face %i px high in a %i-px canvas is about %i cm away', (h, w, cm) => {
    expect(Math.round(estimateCm(h, w))).toBe(cm)
  })
})

// Runs readings (cm or null for no face) 1200 ms apart from t0 and returns
// the events with the time they came at.
function run(readings, { threshold = 60, state = freshCloseness(), t0 = 1_000_000, step = 1200 } = {}) {
  const events = []
  readings.forEach((cm, i) => {
    const now = t0 + i * step
    for (const e of closenessStep(state, cm, threshold, now)) events.push([i, ...e])
  })
  return { events, state }
}

describe('closeness counting', () => {
  it('reminds after two close readings, then at least 4 s apart, and gives up on every close reading after three', () => {
    const { events } = run(Array(14).fill(42))
    expect(events).toEqual([
      [1, 'remind', 42, 1],
      [5, 'remind', 42, 2], // two fresh close readings and 4.8 s after the first
      [9, 'remind', 42, 3],
      [10, 'giveUp', 42],
      [11, 'giveUp', 42],
      [12, 'giveUp', 42],
      [13, 'giveUp', 42],
    ])
  })

  it('a close reading right at the threshold counts as far', () => {
    expect(run([60, 60, 60]).events).toEqual([])
    expect(run([59, 59]).events).toEqual([[1, 'remind', 59, 1]])
  })

  it('one far reading 3 s after a reminder recovers but keeps the reminder count', () => {
    const { events, state } = run([42, 42, 42, 80], { step: 1000 })
    expect(events).toEqual([
      [1, 'remind', 42, 1],
      [3, 'recovered'],
    ])
    expect(state).toMatchObject({ closeStreak: 0, reminders: 1, lastCloseAt: 0 })
  })

  it('a far reading more than 8 s after the last reminder clears the reminders', () => {
    const state = freshCloseness()
    run([42, 42], { state, t0: 0 })
    closenessStep(state, 80, 60, 1200 + 8001)
    expect(state.reminders).toBe(0)
  })

  it('out of sight for more than 8 s after a close reading recovers, on every faceless reading after that', () => {
    const { events, state } = run([42, 42, null, null, null, null, null, null, null, null])
    // the last close reading was at 1.2 s; readings at 9.6 s and 10.8 s are more than 8 s later
    expect(events).toEqual([
      [1, 'remind', 42, 1],
      [8, 'recovered'],
      [9, 'recovered'],
    ])
    expect(state).toMatchObject({ closeStreak: 0, reminders: 0 })
  })

  it('nobody in sight at all, or a far face, calls nothing', () => {
    expect(run([null, null, 90, null, 120]).events).toEqual([])
  })
})

describe('snapshot size', () => {
  it.each([
    [1280, 720, 640, { width: 640, height: 360 }],
    [320, 240, 640, { width: 320, height: 240 }],
    [0, 0, 640, { width: 640, height: 480 }],
    [4000, 1, 640, { width: 640, height: 1 }],
    [640, 480, 320, { width: 320, height: 240 }],
  ])('%i × %i with a limit of %i gives %o', (w, h, max, size) => {
    expect(snapshotSize(w, h, max)).toEqual(size)
  })
})
