// State and actions of the passcode login: keypad and keyboard entry, the
// verification with its busy state, error messages, sounds and the shake.
import { ref, onScopeDispose } from 'vue'
import { keyAction, appendDigit, failureMessage, greeting, MESSAGES, SHAKE_MS } from './passcodeKeys.js'

/**
 * @param {object} deps
 * @param {(passcode: string) => Promise<{token: string, family: object}>} deps.verify
 * @param {(token: string, nickname: string, family: object) => void} deps.saveSession
 * @param {(name: string) => void} deps.playSfx
 * @param {(text: string) => void} deps.speak
 * @param {() => void} deps.onSuccess   leaves the page (replaces the route with home)
 * @param {EventTarget} [deps.keyTarget] where the keydown listener goes (the window)
 */
export function usePasscodeLogin({ verify, saveSession, playSfx, speak, onSuccess, keyTarget = window }) {
  const passcode = ref('')
  const error = ref('')
  const busy = ref(false)
  const shaking = ref(false)
  let shakeTimer = null
  let shakeFrame = null
  let disposed = false

  function pressDigit(digit) {
    if (busy.value || passcode.value.length >= 8) return
    error.value = ''
    passcode.value = appendDigit(passcode.value, digit)
  }

  function deleteDigit() {
    if (busy.value) return
    passcode.value = passcode.value.slice(0, -1)
  }

  function clearPasscode() {
    if (busy.value) return
    passcode.value = ''
  }

  // Off now and on again in the next frame, so that a second failure close
  // after the first restarts the animation; it ends SHAKE_MS after its start.
  function shake() {
    shaking.value = false
    if (shakeFrame !== null) cancelAnimationFrame(shakeFrame)
    shakeFrame = requestAnimationFrame(() => {
      shakeFrame = null
      shaking.value = true
      clearTimeout(shakeTimer)
      shakeTimer = setTimeout(() => {
        shakeTimer = null
        shaking.value = false
      }, SHAKE_MS)
    })
  }

  function reject(message) {
    error.value = message
    playSfx('oops')
    shake()
  }

  async function submit() {
    const code = passcode.value.trim()
    if (busy.value) return
    if (!code) {
      reject(MESSAGES.empty)
      return
    }
    error.value = ''
    busy.value = true
    try {
      const answer = await verify(code)
      if (disposed) return
      const family = answer?.family
      const nickname = family?.nickname || ''
      saveSession(answer.token, nickname, family)
      playSfx('cheer')
      speak(greeting(nickname))
      onSuccess()
    } catch (e) {
      if (!disposed) reject(failureMessage(e))
    } finally {
      busy.value = false
    }
  }

  function onKeydown(event) {
    const focused = typeof document !== 'undefined' ? document.activeElement : null
    const action = keyAction(event.key, focused?.tagName === 'BUTTON')
    if (!action) return
    event.preventDefault()
    if (action.type === 'digit') pressDigit(action.digit)
    else if (action.type === 'delete') deleteDigit()
    else if (action.type === 'clear') clearPasscode()
    else submit()
  }

  keyTarget.addEventListener('keydown', onKeydown)
  onScopeDispose(() => {
    disposed = true
    keyTarget.removeEventListener('keydown', onKeydown)
    if (shakeFrame !== null) cancelAnimationFrame(shakeFrame)
    clearTimeout(shakeTimer)
  })

  return { passcode, error, busy, shaking, pressDigit, deleteDigit, clearPasscode, submit }
}
