// The rules of remote-control focus movement, free of the DOM: which candidate
// lies next in a direction, which one a page starts on, where a seek lands,
// which kind of page a URL shows, and the series of focus retries.
//
// A candidate is `{ el, cx, cy, inView }`: its element, the centre of its box
// in viewport pixels and whether it is (vertically) near the window.

/** A candidate this far behind still counts as ahead. */
const BEHIND_TOLERANCE = 8
/** Closer ahead than this, a candidate must lie within SIDE_LIMIT of the line. */
const HARDLY_AHEAD = 12
const SIDE_LIMIT = 24
/** How much a step to the side weighs against a step ahead. */
const SIDE_WEIGHT = 2.2
/** Top first, then left, when no start element is marked. */
const START_LEFT_WEIGHT = 0.6

export const SEEK_STEP_SECONDS = 10
/** A forward seek stops this much before the end, so the episode does not finish by seeking. */
export const SEEK_END_MARGIN_SECONDS = 0.25
/** A key-up moves the focus only when no key-down moved it this recently. */
export const KEYUP_SUPPRESS_MS = 350
/** After a page change the start focus is checked at each of these delays. */
export const FOCUS_RETRY_DELAYS = [0, 80, 200, 400, 700, 1100, 1700, 2500, 3600]

/**
 * The candidate next to `from` in `direction`, or null. Lowest score wins
 * (2.2 × distance to the side + distance ahead); on a tie the earlier in
 * document order.
 * @param {Array<{cx:number, cy:number, inView:boolean}>} candidates  in document order
 * @param {{cx:number, cy:number}} from
 * @param {'up'|'down'|'left'|'right'} direction
 * @param {boolean} onlyInView
 */
export function findNeighbour(candidates, from, direction, onlyInView) {
  let best = null
  let bestScore = Infinity
  for (const c of candidates) {
    if (c === from || (from && from.el && c.el === from.el)) continue
    if (onlyInView && !c.inView) continue
    const dx = c.cx - from.cx
    const dy = c.cy - from.cy
    const horizontal = direction === 'left' || direction === 'right'
    const ahead = direction === 'left' ? -dx : direction === 'right' ? dx : direction === 'up' ? -dy : dy
    const side = horizontal ? Math.abs(dy) : Math.abs(dx)
    if (ahead < -BEHIND_TOLERANCE) continue
    if (ahead < HARDLY_AHEAD && side > SIDE_LIMIT) continue
    const score = SIDE_WEIGHT * side + ahead
    if (score < bestScore) {
      best = c
      bestScore = score
    }
  }
  return best
}

/**
 * The candidate a page starts on: the first one marked as start (`isStart`),
 * otherwise the one with the smallest cy + 0.6 × cx, among those in view
 * when any is. Null without candidates.
 * @param {Array<{cx:number, cy:number, inView:boolean}>} candidates  in document order
 * @param {(candidate: object) => boolean} isStart
 */
export function chooseStart(candidates, isStart) {
  if (!candidates.length) return null
  const marked = candidates.find(isStart)
  if (marked) return marked
  const inView = candidates.filter((c) => c.inView)
  const pool = inView.length ? inView : candidates
  let best = null
  let bestScore = Infinity
  for (const c of pool) {
    const score = c.cy + START_LEFT_WEIGHT * c.cx
    if (score < bestScore) {
      best = c
      bestScore = score
    }
  }
  return best
}

/**
 * Where a seek by `delta` seconds lands, or null when the media has no finite
 * positive duration. Never below 0, never past 0.25 s before the end.
 */
export function seekPosition(current, duration, delta) {
  if (!Number.isFinite(duration) || duration <= 0) return null
  const last = Math.max(0, duration - SEEK_END_MARGIN_SECONDS)
  return Math.min(Math.max((Number(current) || 0) + delta, 0), last)
}

/**
 * What the URL shows, for the keys: 'play' (video or music player), 'book'
 * (the picture-book reader) or null. The hash decides (after an optional "#"
 * and "/"); a path of its own ("/play/…") counts as well.
 */
export function remoteRouteKind(hash = '', pathname = '') {
  const route = String(hash).replace(/^#?\/?/, '')
  if (/^(play|music)\//.test(route) || /^\/(play|music)\//.test(pathname)) return 'play'
  if (/^book\//.test(route) || /^\/book\//.test(pathname)) return 'book'
  return null
}

/**
 * Decides whether a direction's key-up moves the focus: not when its own
 * key-down was taken (however late the key-up comes), nor within 350 ms of
 * the last direction key-down; a direction that arrives only as a key-up
 * moves once.
 * @param {() => number} now  milliseconds
 */
export function createKeyUpGate(now) {
  const taken = new Set()
  let lastDownAt = -Infinity
  return {
    /** A direction's key-down was taken (moved the focus, seeked or turned a page). */
    down(direction) {
      taken.add(direction)
      lastDownAt = now()
    },
    /** True when this key-up should move the focus. */
    up(direction) {
      if (taken.delete(direction)) return false
      return now() - lastDownAt >= KEYUP_SUPPRESS_MS
    },
  }
}

/**
 * Runs `check` once after each delay; returns the function that cancels the
 * checks still pending.
 */
export function startRetrySeries(check, delays = FOCUS_RETRY_DELAYS, timers = globalThis) {
  const pending = new Set()
  // the clock that set the checks cancels them, whatever clock runs by then
  const clear = timers.clearTimeout.bind(timers)
  for (const delay of delays) {
    const id = timers.setTimeout(() => {
      pending.delete(id)
      check()
    }, delay)
    pending.add(id)
  }
  return () => {
    for (const id of pending) clear(id)
    pending.clear()
  }
}
