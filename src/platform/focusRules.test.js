import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  FOCUS_RETRY_DELAYS,
  chooseStart,
  createKeyUpGate,
  findNeighbour,
  remoteRouteKind,
  seekPosition,
  startRetrySeries,
} from './focusRules.js'

// Candidates by name at centre (cx, cy); all in view unless `off` is given.
function layout(spec) {
  return Object.entries(spec).map(([name, [cx, cy, off]]) => ({ el: name, cx, cy, inView: !off }))
}
const named = (candidates, name) => candidates.find((c) => c.el === name)

describe('the neighbour in a direction', () => {
  const ROWS = [
    // name, layout, from, direction, onlyInView, expected
    ['three in a row: right from the first lands on the second', { a: [0, 0], b: [100, 0], c: [200, 0] }, 'a', 'right', true, 'b'],
    ['three in a row: nothing right of the last', { a: [0, 0], b: [100, 0], c: [200, 0] }, 'c', 'right', true, null],
    ['three in a row: left from the last', { a: [0, 0], b: [100, 0], c: [200, 0] }, 'c', 'left', true, 'b'],
    ['on the line beats nearer but lower (100 < 2.2×40+30)', { a: [0, 0], low: [30, 40], line: [100, 0] }, 'a', 'right', true, 'line'],
    ['hardly ahead and well off the line is ignored', { a: [0, 0], side: [10, 30] }, 'a', 'right', true, null],
    ['slightly behind but close to the line counts (score 38)', { a: [0, 0], back: [-6, 20] }, 'a', 'right', true, 'back'],
    ['more than 8 px behind never counts', { a: [0, 0], back: [-9, 0] }, 'a', 'right', true, null],
    ['down picks the tile below, not the far one on the diagonal', { a: [100, 0], below: [100, 150], diag: [250, 120] }, 'a', 'down', true, 'below'],
    ['up from a grid row reaches the row above', { top: [100, 0], mid: [300, 0], cur: [310, 200] }, 'cur', 'up', true, 'mid'],
    ['a tie goes to the earlier in document order', { a: [0, 0], first: [100, -20], second: [100, 20] }, 'a', 'right', true, 'first'],
    ['only in view: the off-screen one is skipped', { a: [0, 0], off: [0, 900, true] }, 'a', 'down', true, null],
    ['not only in view: the nearest off-screen one', { a: [0, 0], far: [0, 1600, true], near: [0, 900, true] }, 'a', 'down', false, 'near'],
  ]
  it.each(ROWS)('%s', (name, spec, from, direction, onlyInView, expected) => {
    const candidates = layout(spec)
    const found = findNeighbour(candidates, named(candidates, from), direction, onlyInView)
    expect(found?.el ?? null).toBe(expected)
  })
})

describe('the start candidate of a page', () => {
  const isStart = (c) => c.el.startsWith('start')
  const ROWS = [
    ['none without candidates', {}, null],
    ['the first marked one, wherever it is', { a: [0, 0], startX: [900, 600], startY: [10, 10] }, 'startX'],
    ['top first, then left (cy + 0.6 × cx)', { right: [300, 0], lower: [0, 100], left: [100, 0] }, 'left'],
    ['an element above the window loses to one in view', { above: [0, -400, true], seen: [500, 300] }, 'seen'],
    ['when none is in view, all count', { far: [0, 2000, true], farther: [0, 2600, true] }, 'far'],
    ['a tie goes to the earlier in document order', { one: [100, 40], two: [0, 100] }, 'one'],
  ]
  it.each(ROWS)('%s', (name, spec, expected) => {
    expect(chooseStart(layout(spec), isStart)?.el ?? null).toBe(expected)
  })
})

describe('seeking', () => {
  it.each([
    // current, duration, delta, expected
    [30, 120, 10, 40],
    [30, 120, -10, 20],
    [4, 120, -10, 0],
    [115, 120, 10, 119.75], // 5 s left: just before the end
    [119.9, 120, 10, 119.75],
    [0, 0.2, 10, 0], // shorter than the margin
    [10, Infinity, 10, null], // a live stream
    [10, NaN, 10, null], // nothing loaded yet
    [0, 0, 10, null],
  ])('at %s of %s by %s → %s', (current, duration, delta, expected) => {
    expect(seekPosition(current, duration, delta)).toBe(expected)
  })
})

describe('the kind of page', () => {
  it.each([
    ['#/play/bears/12', '/', 'play'],
    ['#play/bears/12', '/', 'play'],
    ['#/music/songs/3', '/', 'play'],
    ['#/book/moon/5', '/', 'book'],
    ['', '/play/bears/12', 'play'],
    ['', '/book/moon/5', 'book'],
    ['#/collection/bears', '/', null],
    ['#/', '/', null],
    ['#/player/x', '/', null],
    ['#/playground/1', '/', null],
  ])('hash %j, path %j → %s', (hash, pathname, expected) => {
    expect(remoteRouteKind(hash, pathname)).toBe(expected)
  })
})

describe('the focus retries', () => {
  afterEach(() => vi.useRealTimers())

  it('checks at each delay until 3.6 s, and a new series cancels the rest of the old one', () => {
    vi.useFakeTimers()
    const seen = []
    const cancelFirst = startRetrySeries(() => seen.push(['first', Date.now()]))
    const t0 = Date.now()
    vi.advanceTimersByTime(250)
    cancelFirst()
    const cancelSecond = startRetrySeries(() => seen.push(['second', Date.now() - t0 - 250]))
    vi.advanceTimersByTime(10000)
    expect(seen.filter(([s]) => s === 'first').map(([, t]) => t - t0)).toEqual([0, 80, 200])
    expect(seen.filter(([s]) => s === 'second').map(([, t]) => t)).toEqual(FOCUS_RETRY_DELAYS)
    expect(FOCUS_RETRY_DELAYS).toEqual([0, 80, 200, 400, 700, 1100, 1700, 2500, 3600])
    cancelSecond()
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('which key-ups move the focus', () => {
  it.each([
    // name, [event, direction, at ms], expected results of the key-ups in order
    ['the key-up of a taken key-down, at once', [['down', 'left', 0], ['up', 'left', 20]], [false]],
    ['the key-up of a taken key-down, however late', [['down', 'left', 0], ['up', 'left', 2000]], [false]],
    ['a key-up alone moves', [['up', 'down', 5000]], [true]],
    ['a key-up alone within 350 ms of another key-down does not', [['down', 'left', 0], ['up', 'left', 10], ['up', 'up', 300]], [false, false]],
    ['a key-up alone 350 ms after it does', [['down', 'left', 0], ['up', 'left', 10], ['up', 'up', 350]], [false, true]],
    ['held key: repeated key-downs, one key-up', [['down', 'right', 0], ['down', 'right', 40], ['down', 'right', 80], ['up', 'right', 600]], [false]],
    ['each key-down pairs with one key-up only', [['down', 'up', 0], ['up', 'up', 10], ['up', 'up', 900]], [false, true]],
  ])('%s', (name, events, expected) => {
    let t = 0
    const gate = createKeyUpGate(() => t)
    const results = []
    for (const [kind, direction, at] of events) {
      t = at
      if (kind === 'down') gate.down(direction)
      else results.push(gate.up(direction))
    }
    expect(results).toEqual(expected)
  })
})
