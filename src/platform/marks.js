// Named moments on the page's timeline (User Timing marks "pavoli:NAME"):
// when a player page had its data and when it built its player. The start-up
// benchmark reads them; the engine's own tools show them too.
export function mark(name) {
  try {
    performance.mark('pavoli:' + name)
  } catch {
    // no timeline: nothing to mark
  }
}
