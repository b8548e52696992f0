// Request signing: every signed request carries the client type, the corrected
// timestamp, a nonce and the SHA-256 of the four joined with the signing constant.
import { sha256 } from '@noble/hashes/sha2.js'
import { bytesToHex } from '@noble/hashes/utils.js'
import { currentConnection } from './connection.js'
import { ensureClockSynced, serverNow } from './clock.js'

const CLIENT_TYPES = [
  ['android', ['android']],
  ['ios', ['iphone', 'ipad', 'ipod', 'ios']],
  ['mac', ['macintosh', 'mac os x']],
  ['win', ['windows']],
  ['linux', ['linux']],
]

/** The platform name sent as "X-Client-Type", from the user agent. */
export function clientType(nav = globalThis.navigator) {
  if (!nav) return 'web'
  const ua = String(nav.userAgent ?? '').toLowerCase()
  for (const [name, needles] of CLIENT_TYPES) {
    if (needles.some((needle) => ua.includes(needle))) return name
  }
  return 'web'
}

/** SHA-256 of the text's characters taken as bytes, as 64 lowercase hex digits. */
export function sha256Hex(text) {
  const bytes = new Uint8Array(text.length)
  for (let i = 0; i < text.length; i++) {
    const code = text.charCodeAt(i)
    if (code > 255) throw new Error('sha256Hex: 输入必须为 ASCII')
    bytes[i] = code
  }
  return bytesToHex(sha256(bytes))
}

/** The timestamp followed by up to eight random base-36 characters. */
export function makeNonce(timestamp) {
  return timestamp + Math.random().toString(36).slice(2, 10)
}

/**
 * The four signature headers, in this order, and "X-Device-Id" for a paired device. Waits for the server clock first.
 * @returns {Promise<Record<string, string>>}
 */
export async function signatureHeaders() {
  await ensureClockSynced()
  const type = clientType()
  const timestamp = String(serverNow())
  const nonce = makeNonce(timestamp)
  // A paired device signs with its own key and names itself; a build for one
  // deployment signs with the build's constant.
  const { signingKey, deviceId } = currentConnection()
  const sign = sha256Hex([type, timestamp, nonce, signingKey].join('|'))
  const headers = { 'X-Client-Type': type, 'X-Timestamp': timestamp, 'X-Nonce': nonce, 'X-Sign': sign }
  if (deviceId) headers['X-Device-Id'] = deviceId
  return headers
}
