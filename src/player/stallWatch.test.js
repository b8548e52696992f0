import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MAX_STALL_RESTARTS, STALL_AFTER_MS, STALL_CHECK_MS, dataAhead, stallSample, watchStall } from './stallWatch.js'

const ranges = (...pairs) => ({ length: pairs.length, start: (i) => pairs[i][0], end: (i) => pairs[i][1] })
const media = (over = {}) => ({
  paused: false,
  ended: false,
  seeking: false,
  currentTime: 0.14,
  duration: 5,
  buffered: ranges([0, 5]),
  pause: vi.fn(function () {
    this.paused = true
  }),
  play: vi.fn(function () {
    this.paused = false
    return Promise.resolve()
  }),
  ...over,
})

describe('stallSample', () => {
  it.each([
    ['paused', { paused: true }, 0.14, 'idle'],
    ['ended', { ended: true }, 0.14, 'idle'],
    ['seeking', { seeking: true }, 0.14, 'idle'],
    ['time moved on', {}, 0.1, 'moving'],
    ['still with the whole file there', {}, 0.14, 'still'],
    ['still, waiting for the network', { buffered: ranges([0, 0.5]) }, 0.14, 'waiting'],
    ['still, outside every range', { currentTime: 3, buffered: ranges([0, 1], [4, 5]) }, 3, 'waiting'],
    ['still near the end with the rest there', { currentTime: 4.6 }, 4.6, 'still'],
  ])('%s', (_, over, last, verdict) => {
    expect(stallSample(media(over), last)).toBe(verdict)
  })

  it('dataAhead reads the range that holds the time', () => {
    expect(dataAhead(ranges([0, 1], [2, 6]), 3)).toBe(3)
    expect(dataAhead(ranges([0, 1]), 2)).toBe(0)
    expect(dataAhead(null, 0)).toBe(0)
  })
})

describe('watchStall', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('restarts a video whose time stands with its data there, and stops restarting after a few', () => {
    const m = media()
    const log = vi.fn()
    const stop = watchStall(m, { log })
    vi.advanceTimersByTime(STALL_AFTER_MS) // the first check only notes the time
    expect(m.play).not.toHaveBeenCalled()
    vi.advanceTimersByTime(STALL_CHECK_MS)
    expect(m.pause).toHaveBeenCalledTimes(1)
    expect(m.play).toHaveBeenCalledTimes(1)
    expect(m.paused).toBe(false)
    expect(log.mock.calls[0][0]).toMatch(/^\[player\] stalled at 0\.14 s/)
    vi.advanceTimersByTime(STALL_AFTER_MS * 10)
    expect(m.play).toHaveBeenCalledTimes(MAX_STALL_RESTARTS)
    stop()
  })

  it('leaves alone a video that plays on, waits for the network, or was paused', () => {
    const moving = media()
    const waiting = media({ buffered: ranges([0, 0.3]) })
    const paused = media({ paused: true })
    const stops = [moving, waiting, paused].map((m) => watchStall(m, { log: () => {} }))
    for (let i = 0; i < 20; i++) {
      moving.currentTime += 0.5
      vi.advanceTimersByTime(STALL_CHECK_MS)
    }
    for (const m of [moving, waiting, paused]) expect(m.play).not.toHaveBeenCalled()
    stops.forEach((s) => s())
  })

  it('does nothing once stopped', () => {
    const m = media()
    watchStall(m, { log: () => {} })()
    vi.advanceTimersByTime(STALL_AFTER_MS * 4)
    expect(m.play).not.toHaveBeenCalled()
    expect(vi.getTimerCount()).toBe(0)
  })
})
