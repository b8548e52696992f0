// Keyboard and keypad rules of the passcode login.
import { friendlyMessage } from '../../api/friendlyErrors.js'

export const MAX_PASSCODE_LENGTH = 8
export const SHAKE_MS = 500

export const MESSAGES = {
  empty: '先输入爸爸妈妈给你的数字口令吧～',
  invalid: '口令好像不对，再问问爸爸妈妈吧～',
  network: '网络开小差了，等一下再试～',
}

// What a key press does on the login page, or null when it is left alone.
// Enter or space on a focused button belongs to that button: its own
// activation runs, so the passcode is not submitted twice.
//   { type: 'digit', digit } | { type: 'delete' } | { type: 'submit' } | { type: 'clear' }
export function keyAction(key, focusedIsButton) {
  if ((key === 'Enter' || key === ' ' || key === 'Spacebar') && focusedIsButton) return null
  if (typeof key === 'string' && key.length === 1 && key >= '0' && key <= '9') return { type: 'digit', digit: key }
  if (key === 'Backspace') return { type: 'delete' }
  if (key === 'Enter') return { type: 'submit' }
  if (key === 'Escape') return { type: 'clear' }
  return null
}

export function appendDigit(passcode, digit) {
  return passcode.length >= MAX_PASSCODE_LENGTH ? passcode : passcode + digit
}

// The message shown for a failed verification.
export function failureMessage(error) {
  if (error?.message === 'INVALID_PASSCODE') return MESSAGES.invalid
  return error ? friendlyMessage(error, MESSAGES.network) : MESSAGES.network
}

export function greeting(nickname) {
  return '欢迎回来，' + (nickname || '小朋友')
}
