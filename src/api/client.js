// Signed, authorised requests to the family service, and the error rule that
// every page relies on.
import { IN_SHELL, invoke } from './bridge.js'
import { discardClockSync, ensureClockSynced } from './clock.js'
import { forgetPairing } from './connection.js'
import { clearFamilySession, getFamilyToken } from './session.js'
import { signatureHeaders } from './signing.js'
import { serviceUrl, transportFetch } from './transport.js'

/** A failed service call: `message` is what pages show, `status` the HTTP status. */
export class ApiError extends Error {
  constructor(message, status, statusMessage, code = '') {
    super(message)
    this.name = 'ApiError'
    this.status = status
    this.statusMessage = statusMessage
    // The service's code ("INVALID_SIGNATURE", "DEVICE_UNPAIRED"), for the console and the words shown.
    this.code = code
  }
}

/** The message of a failed answer: its statusMessage, else its message, else a fallback with the status. */
export function errorMessage(status, body) {
  return body?.statusMessage || body?.message || '请求失败 (' + status + ')'
}

/** The error code: the part of statusMessage before the first comma, trimmed. */
export function errorCode(body) {
  return String(body?.statusMessage ?? '').split(',')[0].trim()
}

function headerEntries(headers) {
  if (!headers) return []
  if (typeof headers.forEach === 'function' && !Array.isArray(headers)) {
    const entries = []
    headers.forEach((value, name) => entries.push([name, value]))
    return entries
  }
  return Array.isArray(headers) ? headers : Object.entries(headers)
}

// Sets a header, replacing any earlier one of the same name in any letter case.
function setHeader(headers, name, value) {
  const lower = name.toLowerCase()
  for (const key of Object.keys(headers)) if (key.toLowerCase() === lower) delete headers[key]
  headers[name] = value
}

async function readErrorBody(res) {
  try {
    const body = await res.json()
    return body !== null && typeof body === 'object' ? body : {}
  } catch {
    return {}
  }
}

/**
 * Sends a signed request to the family service and resolves with its JSON body.
 * `init` holds `method` (default GET), `body` (JSON text) and extra `headers`;
 * `retried` marks the one repetition after an expired signature.
 */
export async function apiRequest(path, init = {}, retried = false) {
  const headers = { 'Content-Type': 'application/json' }
  for (const [name, value] of Object.entries(await signatureHeaders())) setHeader(headers, name, value)
  for (const [name, value] of headerEntries(init.headers)) setHeader(headers, name, value)
  const token = getFamilyToken()
  if (token) setHeader(headers, 'Authorization', 'Bearer ' + token)

  const res = await transportFetch(serviceUrl(path), { ...init, method: init.method || 'GET', headers })
  if (res.status < 200 || res.status > 299) {
    const body = await readErrorBody(res)
    if (res.status === 403 && errorCode(body) === 'REQUEST_EXPIRED' && !retried) {
      discardClockSync()
      await ensureClockSynced()
      return apiRequest(path, init, true)
    }
    const code = errorCode(body) || String(body.code ?? '')
    if (res.status === 401 && code === 'DEVICE_UNPAIRED') {
      // The parents unpaired this device: its pairing goes, and so does the session.
      clearFamilySession()
      console.warn('[pairing] DEVICE_UNPAIRED: forgetting the pairing')
      await forgetPairing().catch(() => {})
      if (!location.hash.startsWith('#/pairing')) location.hash = '#/pairing'
    } else if (res.status === 401) {
      clearFamilySession()
      if (!location.hash.startsWith('#/login')) location.hash = '#/login'
    }
    throw new ApiError(errorMessage(res.status, body), res.status, body.statusMessage, code)
  }
  // "Any 2xx" may come without a body (204); that reads as null. A body that is
  // not JSON raises the parser's error.
  const text = await res.text()
  return text === '' ? null : JSON.parse(text)
}

/**
 * Opens a page of the family service outside the application window.
 * @returns {Promise<boolean>} false when no browser could be started (the
 *   caller may then show the address)
 */
export function openServicePage(path) {
  const url = serviceUrl(path)
  if (IN_SHELL) {
    return invoke('opener.openUrl', { url }).then(
      () => true,
      (err) => {
        console.warn('openServicePage:', err)
        return false
      },
    )
  }
  // With "noopener" the window is never handed back; a blocked one cannot be told apart.
  window.open(url, '_blank', 'noopener')
  return Promise.resolve(true)
}
