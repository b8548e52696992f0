// Work that must not hold back what the child sees: it runs once the page has
// drawn a frame and the event loop is idle (or after `timeoutMs` at the latest).

/**
 * @param {() => void} fn
 * @param {{timeoutMs?: number, win?: Window}} [options]
 * @returns {() => void} cancels it when it has not run yet
 */
export function afterPaintWhenIdle(fn, { timeoutMs = 1500, win = window } = {}) {
  let cancelled = false
  let frame = 0
  let timer = 0
  let idle = 0
  const run = () => {
    if (cancelled) return
    cancelled = true
    fn()
  }
  // Two frames: the first is the one being drawn, the second comes after it is on screen.
  frame = win.requestAnimationFrame(() => {
    frame = win.requestAnimationFrame(() => {
      frame = 0
      if (typeof win.requestIdleCallback === 'function') idle = win.requestIdleCallback(run, { timeout: timeoutMs })
      else timer = win.setTimeout(run, 50)
    })
  })
  return () => {
    cancelled = true
    if (frame) win.cancelAnimationFrame(frame)
    if (idle) win.cancelIdleCallback(idle)
    if (timer) win.clearTimeout(timer)
  }
}
