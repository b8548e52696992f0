// The home page's settings menu: the gear button with the developer unlock,
// the live diagnostic line (refreshed every 400 ms only while the menu is open
// and the developer entries are unlocked), and closing with a "tap".
import { ref, nextTick, onScopeDispose } from 'vue'

export const DEBUG_REFRESH_MS = 400
const DEBUG_OVERLAY_KEY = 'pavoli.tvdebug'

function readDebugOverlay() {
  try {
    return localStorage.getItem(DEBUG_OVERLAY_KEY) === '1'
  } catch {
    return false
  }
}

/**
 * @param {object} deps
 * @param {() => boolean} deps.isDevUnlocked
 * @param {() => boolean} deps.countDevTap
 * @param {() => boolean} deps.isTvMode
 * @param {() => string} deps.tvDebugInfo
 * @param {(name: string) => void} deps.playSfx
 * @param {(force: boolean) => void} [deps.focusTvStart]  asks for the television start focus
 */
export function useSettingsMenu({ isDevUnlocked, countDevTap, isTvMode, tvDebugInfo, playSfx, focusTvStart = () => {} }) {
  const menuOpen = ref(false)
  const devUnlocked = ref(isDevUnlocked())
  const tvMode = ref(isTvMode())
  const debugOverlay = ref(readDebugOverlay())
  const debugInfo = ref('')
  let timer = null

  function stopTimer() {
    if (timer !== null) {
      clearInterval(timer)
      timer = null
    }
  }

  function refreshDebugInfo() {
    debugInfo.value = tvDebugInfo()
  }

  function open() {
    menuOpen.value = true
    tvMode.value = isTvMode()
    if (devUnlocked.value) {
      refreshDebugInfo()
      stopTimer()
      timer = setInterval(refreshDebugInfo, DEBUG_REFRESH_MS)
    } else {
      debugInfo.value = ''
    }
    if (tvMode.value) nextTick(() => focusTvStart(true))
  }

  // Closing without a sound (the gear toggling it shut).
  function hide() {
    menuOpen.value = false
    stopTimer()
  }

  function pressGear() {
    if (countDevTap()) devUnlocked.value = true
    if (menuOpen.value) hide()
    else open()
  }

  // Closing by the backdrop or after an entry that leaves the menu.
  function closeMenu() {
    hide()
    playSfx('tap')
  }

  function toggleDebugOverlay() {
    const on = !debugOverlay.value
    debugOverlay.value = on
    try {
      if (on) localStorage.setItem(DEBUG_OVERLAY_KEY, '1')
      else localStorage.removeItem(DEBUG_OVERLAY_KEY)
    } catch {
      // storage unavailable: the switch lasts for this page only
    }
  }

  onScopeDispose(stopTimer)

  return { menuOpen, devUnlocked, tvMode, debugOverlay, debugInfo, pressGear, closeMenu, toggleDebugOverlay }
}
