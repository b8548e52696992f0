// Passing the parents' gate opens the parents' corner for a short while, so
// that a child who finds the corner's route by chance meets the gate again.
export const PARENTS_ACCESS_MS = 2 * 60_000

let openUntil = 0

/** Called once the gate has been answered. */
export function grantParentsAccess(now = Date.now()) {
  openUntil = now + PARENTS_ACCESS_MS
}

/** Whether the parents' corner may be entered now. */
export function hasParentsAccess(now = Date.now()) {
  return now < openUntil
}

/** Closes the corner again (leaving it). */
export function endParentsAccess() {
  openUntil = 0
}
