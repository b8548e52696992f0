// Remote-control keys: which class a key-down belongs to and how it is labelled
// for the diagnostics.

const BY_KEY = {
  ArrowUp: 'up',
  Up: 'up',
  ArrowDown: 'down',
  Down: 'down',
  ArrowLeft: 'left',
  Left: 'left',
  ArrowRight: 'right',
  Right: 'right',
}
const DIRECTION_BY_CODE = { 38: 'up', 40: 'down', 37: 'left', 39: 'right' }
const OK_KEYS = new Set(['Enter', 'Select'])
const OK_CODES = new Set([13, 23, 66, 100])
const MEDIA_KEYS = new Set(['MediaPlayPause', 'MediaPlay', 'MediaPause'])
const MEDIA_CODES = new Set([179])

/** The event's key code, or the one an injected event carries when its own is 0. */
export function remoteKeyCode(event) {
  return event.keyCode || event.__remoteKeyCode || 0
}

/**
 * The key's class: 'up' | 'down' | 'left' | 'right' | 'ok' | 'playpause', or
 * null for every other key (letters, digits, a back key).
 */
export function remoteKeyClass(event) {
  const key = event.key || ''
  const code = remoteKeyCode(event)
  // A listed key value decides the direction; otherwise the key code does.
  if (key in BY_KEY) return BY_KEY[key]
  if (OK_KEYS.has(key) || OK_CODES.has(code)) return 'ok'
  if (MEDIA_KEYS.has(key) || MEDIA_CODES.has(code)) return 'playpause'
  return DIRECTION_BY_CODE[code] || null
}

/** The key's label for the diagnostics: its value, "(原生)" when injected, or "code:" + key code. */
export function remoteKeyLabel(event) {
  const base = event.key ? event.key : 'code:' + remoteKeyCode(event)
  return event.__remoteSynthetic ? base + '(原生)' : base
}
