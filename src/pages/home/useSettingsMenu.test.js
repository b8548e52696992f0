import { describe, it, expect, vi, beforeEach, afterEach } from 'vitest'
import { effectScope } from 'vue'
import { useSettingsMenu } from './useSettingsMenu.js'

describe('settings menu', () => {
  let scope, menu, deps, unlocked, taps

  function setup({ unlockAfter = Infinity, tv = false } = {}) {
    unlocked = false
    taps = 0
    let info = 0
    deps = {
      isDevUnlocked: () => unlocked,
      countDevTap: vi.fn(() => {
        taps += 1
        if (taps >= unlockAfter) unlocked = true
        return unlocked
      }),
      isTvMode: () => tv,
      tvDebugInfo: vi.fn(() => `info ${++info}`),
      playSfx: vi.fn(),
      focusTvStart: vi.fn(),
    }
    scope = effectScope()
    menu = scope.run(() => useSettingsMenu(deps))
  }

  beforeEach(() => {
    vi.useFakeTimers()
    localStorage.clear()
  })
  afterEach(() => {
    scope?.stop()
    vi.useRealTimers()
  })

  it('runs no timer while locked, and none while closed', () => {
    setup()
    menu.pressGear()
    expect(menu.menuOpen.value).toBe(true)
    expect(menu.debugInfo.value).toBe('')
    expect(vi.getTimerCount()).toBe(0)
    menu.pressGear()
    expect(menu.menuOpen.value).toBe(false)
    expect(deps.playSfx).not.toHaveBeenCalled() // the gear closes silently
  })

  it('refreshes the diagnostic line every 400 ms only while open once unlocked', () => {
    setup({ unlockAfter: 3 })
    menu.pressGear() // open
    menu.pressGear() // close
    menu.pressGear() // third tap unlocks, opens
    expect(menu.devUnlocked.value).toBe(true)
    expect(menu.debugInfo.value).toBe('info 1')
    vi.advanceTimersByTime(399)
    expect(menu.debugInfo.value).toBe('info 1')
    vi.advanceTimersByTime(1)
    expect(menu.debugInfo.value).toBe('info 2')
    menu.closeMenu()
    expect(deps.playSfx).toHaveBeenCalledWith('tap')
    expect(vi.getTimerCount()).toBe(0)
    menu.pressGear()
    expect(vi.getTimerCount()).toBe(1)
    scope.stop() // leaving the page stops it too
    expect(vi.getTimerCount()).toBe(0)
  })

  it('forces the television focus into the menu when it opens in television mode', async () => {
    setup({ tv: true })
    menu.pressGear()
    await Promise.resolve()
    await vi.waitFor(() => expect(deps.focusTvStart).toHaveBeenCalledWith(true))
  })

  it('stores the debug overlay switch as "1" and removes it when off', () => {
    setup()
    menu.toggleDebugOverlay()
    expect(localStorage.getItem('pavoli.tvdebug')).toBe('1')
    menu.toggleDebugOverlay()
    expect(localStorage.getItem('pavoli.tvdebug')).toBeNull()
  })
})
