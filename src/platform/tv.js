// Television mode: the module's detection (the head script of index.html has
// already made its own, recorded as data-tv on the root element), switching it
// on with the 1280-pixel layout viewport, the user's switch, the first key
// from a native wrapper and the one-line diagnostics. Remote navigation
// (remoteNavigation.js) uses this module and schedules its own focus.
import { collectFocusables } from './focusables.js'
import { isDevUnlocked } from './devUnlock.js'
import { remoteKeyClass, remoteKeyLabel } from './remoteKeys.js'

export const TV_KEY = 'pavoli.tv'
export const TV_RELOADED_KEY = 'pavoli.tvReloaded'
export const TV_DEBUG_KEY = 'pavoli.tvdebug'
export const TV_VIEWPORT = 'width=1280, user-scalable=no, viewport-fit=cover'
/** Windows at least this wide already get the large-screen layouts. */
export const LARGE_LAYOUT_WIDTH = 1024
/** An Android device without touch counts as a box only from this screen side on. */
const BOX_MIN_SCREEN_SIDE = 480

const TV_USER_AGENT = /Android TV|Leanback|AFT|CrKey|BRAVIA|PhilipsTV|Web0S|Tizen ?TV|SmartTV|HbbTV|GoogleTV/i

let tvFlag = false
const keys = { seen: 0, injected: 0, last: '-' }

// ---- storage, every access guarded

function readLocal(key) {
  try {
    return window.localStorage.getItem(key)
  } catch {
    return null
  }
}

/** The user switched television mode off ("pavoli.tv" is "0"; unreadable counts as not). */
function switchedOff() {
  return readLocal(TV_KEY) === '0'
}

// ---- detection

export function isTvUserAgent(userAgent) {
  return TV_USER_AGENT.test(userAgent || '')
}

/**
 * The module's verdict from what it reads of the page.
 * @param {object} page
 * @param {string} page.search          the page query ("?tv=1&…")
 * @param {string|null} page.stored     "pavoli.tv" (null when absent or unreadable)
 * @param {boolean} page.dataTv         the root element has data-tv "1"
 * @param {string} page.userAgent
 * @param {number} [page.maxTouchPoints]
 * @param {number} page.screenWidth
 * @param {number} page.screenHeight
 */
export function tvVerdict({ search, stored, dataTv, userAgent, maxTouchPoints, screenWidth, screenHeight }) {
  if (new URLSearchParams(search || '').has('tv')) return true
  if (stored === '0') return false
  if (dataTv) return true
  if (stored === '1') return true
  if (isTvUserAgent(userAgent)) return true
  return (
    /Android/i.test(userAgent || '') &&
    maxTouchPoints === 0 &&
    Math.min(screenWidth || 0, screenHeight || 0) >= BOX_MIN_SCREEN_SIDE
  )
}

/** The module's own verdict for this page. */
export function detectTvMode() {
  if (typeof window === 'undefined') return false
  return tvVerdict({
    search: window.location.search,
    stored: readLocal(TV_KEY),
    dataTv: document.documentElement.getAttribute('data-tv') === '1',
    userAgent: navigator.userAgent,
    maxTouchPoints: navigator.maxTouchPoints,
    screenWidth: window.screen?.width,
    screenHeight: window.screen?.height,
  })
}

export function isTvMode() {
  if (typeof document === 'undefined') return tvFlag
  return (
    tvFlag ||
    document.documentElement.getAttribute('data-tv') === '1' ||
    !!(document.body && document.body.classList.contains('tv-mode'))
  )
}

// ---- switching on

/**
 * Gives a narrow window the 1280-pixel layout viewport. Android web views
 * ignore a viewport changed after parsing, so the page reloads once per
 * browser session and the head script applies it while parsing.
 */
export function fixTvViewport() {
  if (window.innerWidth >= LARGE_LAYOUT_WIDTH) return
  const meta = document.querySelector('meta[name="viewport"]')
  if (!meta) return
  meta.setAttribute('content', TV_VIEWPORT)
  try {
    if (window.sessionStorage.getItem(TV_RELOADED_KEY) !== null) return
    window.sessionStorage.setItem(TV_RELOADED_KEY, '1')
    if (window.localStorage.getItem(TV_KEY) !== '0') window.localStorage.setItem(TV_KEY, '1')
  } catch {
    return
  }
  window.location.reload()
}

/**
 * Switches television mode on once, for the life of the page.
 * @param {string} reason  "自动识别" or "原生转发按键"
 * @returns {boolean} whether it was switched on just now
 */
export function enableTvMode(reason) {
  if (tvFlag) return false
  tvFlag = true
  document.documentElement.setAttribute('data-tv', '1')
  document.body?.classList.add('tv-mode')
  console.info('[tv] 电视模式已启用', reason, {
    ua: navigator.userAgent,
    maxTouchPoints: navigator.maxTouchPoints,
    viewport: window.innerWidth,
    screen: `${window.screen?.width}x${window.screen?.height}`,
  })
  fixTvViewport()
  return true
}

/** Stores the user's choice ("1" or "0") and reloads, so the head script applies it. */
export function setTvMode(on) {
  try {
    window.localStorage.setItem(TV_KEY, on ? '1' : '0')
  } catch {
    // Storage unavailable: the reload falls back to automatic detection.
  }
  window.location.reload()
}

// ---- remote keys

/** Counts a key-down injected through the native key bridge. */
export function noteInjectedKeyDown() {
  keys.injected += 1
}

/**
 * Every key-down that reaches the window: counted and labelled for the
 * diagnostics; a remote-control key (direction, OK, play/pause) injected by a
 * native wrapper switches television mode on, unless the user switched it off.
 * @returns {string|null} the key's class (see remoteKeyClass)
 */
export function noteRemoteKeyDown(event) {
  keys.seen += 1
  keys.last = remoteKeyLabel(event)
  const kind = remoteKeyClass(event)
  if (!kind || tvFlag || switchedOff()) return kind
  if (event.__remoteSynthetic) enableTvMode('原生转发按键')
  return kind
}

// ---- diagnostics

function describeFocus(el) {
  if (!el || el === document.body) return '无'
  const text = Array.from((el.textContent || '').replace(/\s+/g, ' ').trim())
    .slice(0, 8)
    .join('')
  return el.tagName.toLowerCase() + (text ? `「${text}」` : '')
}

/** One line of diagnostics for the debug badge and the settings menu. */
export function tvDebugInfo() {
  const items = [
    ['电视模式', tvFlag ? '开' : '关'],
    ['原生按键桥', typeof window.__pavoliRemoteKey === 'function' ? '有' : '无'],
    ['收到按键', `${keys.seen}（原生 ${keys.injected} 次）`],
    ['最近', keys.last],
    ['视口', `${window.innerWidth}×${window.innerHeight}`],
    ['触摸点', String(navigator.maxTouchPoints ?? 0)],
    ['可点元素', `${collectFocusables().length} 个`],
    ['当前焦点', describeFocus(document.activeElement)],
  ]
  return items.map(([label, value]) => `${label} ${value}`).join(' · ')
}

/** Whether the debug badge shows: `debug` in the page query, or its switch on and the developer entries unlocked. */
export function tvDebugBadgeWanted() {
  if (new URLSearchParams(window.location.search || '').has('debug')) return true
  return readLocal(TV_DEBUG_KEY) === '1' && isDevUnlocked()
}
