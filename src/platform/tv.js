// Television mode. The full detection rules, viewport fix and diagnostics
// arrive with the remote-control work; these are the entry points pages use.

const TV_KEY = 'pavoli.tv'
let tvFlag = false

/** The module's own verdict; for now it reuses the head script's verdict. */
export function detectTvMode() {
  if (typeof window === 'undefined') return false
  return document.documentElement.getAttribute('data-tv') === '1'
}

export function isTvMode() {
  if (typeof document === 'undefined') return tvFlag
  return (
    tvFlag ||
    document.documentElement.getAttribute('data-tv') === '1' ||
    !!(document.body && document.body.classList.contains('tv-mode'))
  )
}

/** Switches television mode on once. */
export function enableTvMode(reason) {
  if (tvFlag) return
  tvFlag = true
  document.documentElement.setAttribute('data-tv', '1')
  document.body.classList.add('tv-mode')
  console.info('[tv] 电视模式已启用', reason)
}

/** Stores the user's choice and reloads, so the head script applies it. */
export function setTvMode(on) {
  try {
    window.localStorage.setItem(TV_KEY, on ? '1' : '0')
  } catch {
    // Storage unavailable: the reload falls back to automatic detection.
  }
  window.location.reload()
}

export function tvDebugInfo() {
  return '电视模式 ' + (isTvMode() ? '开' : '关')
}
