// Developer unlock: a fast run of taps on the home page's settings button
// reveals the diagnostic entries for the rest of this browser session.
import { DEV_UNLOCK_GAP_MS, DEV_UNLOCK_TAPS } from '../config.js'

const SESSION_KEY = 'pavoli.devunlock'

let unlocked = false
let tapCount = 0
let lastTapAt = 0

/** Whether the developer entries are unlocked in this browser session. */
export function isDevUnlocked() {
  if (unlocked) return true
  try {
    if (window.sessionStorage.getItem(SESSION_KEY) === '1') unlocked = true
  } catch {
    // Unreadable session storage: stays locked until unlocked on this page.
  }
  return unlocked
}

/** Counts one tap toward the unlock; true once unlocked (already or by this tap). */
export function countDevTap() {
  if (isDevUnlocked()) return true
  const now = Date.now()
  tapCount = now - lastTapAt <= DEV_UNLOCK_GAP_MS ? tapCount + 1 : 1
  lastTapAt = now
  if (tapCount < DEV_UNLOCK_TAPS) return false
  tapCount = 0
  unlocked = true
  try {
    window.sessionStorage.setItem(SESSION_KEY, '1')
  } catch {
    // The unlock then lasts only for this page's life.
  }
  return true
}
