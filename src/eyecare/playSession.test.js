import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { usePlaySession } from './usePlaySession.js'
import { LIMIT_SPEECH, USAGE_KEY, dayKey, usedSeconds } from './playSessionRules.js'

function fakeMedia() {
  return {
    paused: true,
    volume: 1,
    pause: vi.fn(function () {
      this.paused = true
    }),
    play: vi.fn(function () {
      this.paused = false
      return Promise.resolve()
    }),
  }
}

function setup({ el = fakeMedia(), volume } = {}) {
  const speak = vi.fn()
  const stopSpeaking = vi.fn()
  const session = usePlaySession(() => el, volume, { speak, stopSpeaking })
  return { el, speak, stopSpeaking, session }
}

const seed = (familyId, seconds) =>
  localStorage.setItem(USAGE_KEY, JSON.stringify({ date: dayKey(), seconds: { [familyId]: seconds } }))

beforeEach(() => {
  localStorage.clear()
  vi.useFakeTimers()
})
afterEach(() => {
  vi.useRealTimers()
})

describe('play session and the daily allowance', () => {
  it('shows the limit at once for a used-up allowance, speaks it, and keeps the media paused', () => {
    seed(3, 1800)
    const { el, speak, session } = setup()
    el.paused = false
    session.start({ id: 3, dailyPlayMinutes: 30 })
    expect(session.showTimeLimit.value).toBe(true)
    expect(el.paused).toBe(true)
    expect(speak).toHaveBeenCalledWith(LIMIT_SPEECH)
    // the player starts the media again after the overlay came up
    el.play()
    vi.advanceTimersByTime(1000)
    expect(el.paused).toBe(true)
    expect(usedSeconds(3)).toBe(1800)
    session.start({ id: 3, dailyPlayMinutes: 30 }) // again: one ticker, one sentence
    expect(vi.getTimerCount()).toBe(1)
    expect(speak).toHaveBeenCalledTimes(1)
    session.stop()
    expect(vi.getTimerCount()).toBe(0)
  })

  it('counts one second per tick only while the media plays, then pauses behind the limit', () => {
    seed(3, 1795)
    const { el, speak, session } = setup()
    session.start({ id: 3, dailyPlayMinutes: 30 })
    vi.advanceTimersByTime(3000) // paused media
    expect(usedSeconds(3)).toBe(1795)
    el.paused = false
    vi.advanceTimersByTime(4000)
    expect(usedSeconds(3)).toBe(1799)
    expect(session.showTimeLimit.value).toBe(false)
    vi.advanceTimersByTime(1000)
    expect(usedSeconds(3)).toBe(1800)
    expect(session.showTimeLimit.value).toBe(true)
    expect(el.paused).toBe(true)
    expect(speak).toHaveBeenCalledTimes(1)
    // a play from the player's own controls is paused again on the next tick, without counting
    el.play()
    vi.advanceTimersByTime(1000)
    expect(el.paused).toBe(true)
    expect(usedSeconds(3)).toBe(1800)
    session.stop()
    expect(session.showTimeLimit.value).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('counts nothing and never limits a family without an allowance', () => {
    const { el, session } = setup()
    el.paused = false
    session.start({ id: 3, dailyPlayMinutes: 0 })
    vi.advanceTimersByTime(5000)
    expect(usedSeconds(3)).toBe(0)
    expect(vi.getTimerCount()).toBe(0)
    session.start(null)
    expect(session.showTimeLimit.value).toBe(false)
  })
})

describe('play session volume ducking', () => {
  it('ducks through the accessor and restores it after the spoken time', () => {
    let v = 0.8
    const volume = { get: () => v, set: (x) => (v = x) }
    const { session, speak } = setup({ volume })
    session.duckAndSpeak('好'.repeat(20))
    expect(v).toBe(0.06)
    expect(speak).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(5999)
    expect(v).toBe(0.06)
    vi.advanceTimersByTime(1)
    expect(v).toBe(0.8)
  })

  it('leaves a volume the child raised meanwhile, and falls back to the element when the accessor throws', () => {
    const broken = { get: () => { throw new Error('gone') }, set: () => { throw new Error('gone') } }
    const { el, session } = setup({ volume: broken })
    el.volume = 0.5
    session.duckAndSpeak('好')
    expect(el.volume).toBe(0.06)
    el.volume = 0.9
    vi.advanceTimersByTime(3000)
    expect(el.volume).toBe(0.9)
  })

  it('puts the volume back and releases every timer on stop', () => {
    seed(3, 0)
    const { el, session, stopSpeaking } = setup()
    session.start({ id: 3, dailyPlayMinutes: 30 })
    session.duckAndSpeak('坐远一点哦')
    expect(vi.getTimerCount()).toBe(2)
    session.stop()
    expect(el.volume).toBe(1)
    expect(stopSpeaking).toHaveBeenCalled()
    expect(vi.getTimerCount()).toBe(0)
  })
})
