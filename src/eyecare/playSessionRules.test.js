import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import {
  USAGE_KEY,
  addSeconds,
  dayKey,
  deviceClassOf,
  distanceThresholdCm,
  duckDurationMs,
  duckedVolume,
  limitReached,
  remainingSeconds,
  shouldRestoreVolume,
  usedSeconds,
} from './playSessionRules.js'

const stored = () => JSON.parse(localStorage.getItem(USAGE_KEY))

beforeEach(() => {
  localStorage.clear()
  vi.useFakeTimers()
  vi.setSystemTime(new Date(2026, 2, 5, 23, 59, 58))
})
afterEach(() => {
  vi.useRealTimers()
})

describe('daily watch-time store', () => {
  it('names the day by the local date, zero-padded', () => {
    expect(dayKey(new Date(2026, 0, 9, 0, 0, 1))).toBe('2026-01-09')
    expect(dayKey(new Date(2026, 11, 31, 23, 59, 59))).toBe('2026-12-31')
  })

  it.each([
    ['nothing stored', null],
    ['not JSON', '{oops'],
    ['another day', JSON.stringify({ date: '2026-03-04', seconds: { 7: 100 } })],
    ['seconds missing', JSON.stringify({ date: '2026-03-05' })],
    ['seconds not an object', JSON.stringify({ date: '2026-03-05', seconds: [5] })],
  ])('counts from 0 when the store holds %s', (_, value) => {
    if (value !== null) localStorage.setItem(USAGE_KEY, value)
    expect(usedSeconds(7)).toBe(0)
    expect(addSeconds(7, 1)).toBe(1)
    expect(stored()).toEqual({ date: '2026-03-05', seconds: { 7: 1 } })
  })

  it('keeps families apart, rounds down and never goes below 0', () => {
    localStorage.setItem(USAGE_KEY, JSON.stringify({ date: '2026-03-05', seconds: { 7: 10.9, 8: 3 } }))
    expect(usedSeconds(7)).toBe(10)
    expect(addSeconds(7, 1.5)).toBe(12)
    expect(addSeconds(8, -10)).toBe(0)
    expect(stored().seconds).toEqual({ 7: 12, 8: 0 })
  })

  it('starts a new record with the first write after local midnight', () => {
    addSeconds(7, 1)
    addSeconds(9, 5)
    vi.advanceTimersByTime(3000) // past midnight
    expect(usedSeconds(7)).toBe(0)
    addSeconds(7, 1)
    expect(stored()).toEqual({ date: '2026-03-06', seconds: { 7: 1 } })
  })

  it('goes on without storage that throws', () => {
    const spy = vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('quota')
    })
    expect(addSeconds(7, 1)).toBe(1)
    expect(usedSeconds(7)).toBe(0)
    spy.mockRestore()
  })

  it.each([
    // minutes, used, remaining, limit reached
    [30, 0, 1800, false],
    [30, 1799, 1, false],
    [30, 1800, 0, true],
    [30, 5000, 0, true],
    [0, 5000, null, false],
    [undefined, 5000, null, false],
    [-5, 5000, null, false],
  ])('allowance %s min with %s s used leaves %s s (limit %s)', (minutes, used, remaining, reached) => {
    addSeconds(7, used)
    expect(remainingSeconds(7, minutes)).toBe(remaining)
    expect(limitReached({ id: 7, dailyPlayMinutes: minutes }, 7)).toBe(reached)
  })
})

describe('device class and distance threshold', () => {
  const desktop = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15'
  const env = (over) => ({ inShell: false, userAgent: desktop, screenWidth: 1920, screenHeight: 1080, innerWidth: 1280, innerHeight: 800, ...over })

  it.each([
    ['the shell on a desktop', env({ inShell: true, innerWidth: 500, innerHeight: 400 }), 'pc'],
    ['an Android tablet', env({ inShell: true, userAgent: 'Linux; Android 13', screenWidth: 800, screenHeight: 1280 }), 'pad'],
    ['an iPhone', env({ userAgent: 'iPhone OS 17', screenWidth: 390, screenHeight: 844 }), 'app'],
    ['a wide browser', env({ innerWidth: 1024 }), 'pc'],
    ['a mid browser', env({ innerWidth: 900, innerHeight: 700 }), 'pad'],
    ['a narrow browser', env({ innerWidth: 900, innerHeight: 500 }), 'app'],
  ])('%s is %s', (_, e, cls) => {
    expect(deviceClassOf(e)).toBe(cls)
  })

  it.each([
    [null, 'pc', 0],
    [{ screenDistanceEnabled: false, screenDistancePc: 70 }, 'pc', 0],
    [{ screenDistanceEnabled: true, screenDistancePc: 70 }, 'pc', 70],
    [{ screenDistanceEnabled: true, screenDistancePc: 0 }, 'pc', 60],
    [{ screenDistanceEnabled: true }, 'pad', 50],
    [{ screenDistanceEnabled: true, screenDistanceApp: 35 }, 'app', 35],
    [{ screenDistanceEnabled: true }, 'app', 40],
  ])('%j on %s guards at %s cm', (family, cls, cm) => {
    expect(distanceThresholdCm(family, cls)).toBe(cm)
  })
})

describe('volume ducking around speech', () => {
  it.each([
    [1, 3000],
    [20, 6000],
    [40, 9000],
    [100, 9000],
  ])('a %s-character sentence ducks for %s ms', (length, ms) => {
    expect(duckDurationMs('好'.repeat(length))).toBe(ms)
  })

  it.each([
    [1, 0.06],
    [0.03, 0.03],
    [0, 0],
  ])('from volume %s ducks to %s', (saved, ducked) => {
    expect(duckedVolume(saved)).toBe(ducked)
  })

  it.each([
    [0.06, 0.06, true],
    [0.065, 0.06, true],
    [0.5, 0.06, false],
  ])('current %s after ducking to %s restores: %s', (current, ducked, restore) => {
    expect(shouldRestoreVolume(current, ducked)).toBe(restore)
  })
})
