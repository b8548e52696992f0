import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { DEV_UNLOCK_GAP_MS, DEV_UNLOCK_TAPS } from '../config.js'

// The unlock state is module-wide, so every test gets a fresh copy.
async function freshModule() {
  vi.resetModules()
  return import('./devUnlock.js')
}

let now
function tapAfter(mod, gap) {
  now += gap
  vi.setSystemTime(now)
  return mod.countDevTap()
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] })
  now = 1_700_000_000_000
  vi.setSystemTime(now)
  sessionStorage.clear()
})
afterEach(() => vi.useRealTimers())

describe('developer unlock', () => {
  it('unlocks on the last of the required taps within the gap, then stays unlocked', async () => {
    const mod = await freshModule()
    expect(mod.isDevUnlocked()).toBe(false)
    const results = [mod.countDevTap()]
    for (let i = 1; i < DEV_UNLOCK_TAPS; i++) results.push(tapAfter(mod, DEV_UNLOCK_GAP_MS)) // equal gap still counts
    expect(results).toEqual([...Array(DEV_UNLOCK_TAPS - 1).fill(false), true])
    expect(sessionStorage.getItem('pavoli.devunlock')).toBe('1')
    expect(tapAfter(mod, 60_000)).toBe(true)

    const reloaded = await freshModule() // same browser session
    expect(reloaded.isDevUnlocked()).toBe(true)
    expect(reloaded.countDevTap()).toBe(true)
  })

  it('restarts the run on a tap 1 ms later than the gap', async () => {
    const mod = await freshModule()
    mod.countDevTap()
    for (let i = 1; i < DEV_UNLOCK_TAPS - 1; i++) tapAfter(mod, 10)
    expect(tapAfter(mod, DEV_UNLOCK_GAP_MS + 1)).toBe(false) // a new first tap
    const rest = []
    for (let i = 1; i < DEV_UNLOCK_TAPS; i++) rest.push(tapAfter(mod, 10))
    expect(rest.at(-2)).toBe(false)
    expect(rest.at(-1)).toBe(true)
  })

  it('still unlocks for this page when session storage throws', async () => {
    // Like a browser that blocks storage: reading the property itself throws.
    vi.spyOn(window, 'sessionStorage', 'get').mockImplementation(() => {
      throw new DOMException('The operation is insecure.', 'SecurityError')
    })
    const mod = await freshModule()
    expect(mod.isDevUnlocked()).toBe(false)
    let last = false
    for (let i = 0; i < DEV_UNLOCK_TAPS; i++) last = tapAfter(mod, 100)
    expect(last).toBe(true)
    expect(mod.isDevUnlocked()).toBe(true)

    const reloaded = await freshModule()
    expect(reloaded.isDevUnlocked()).toBe(false) // gone after a reload
  })
})
