// The service's clock as seen from here: service time minus local time,
// measured once and shared by every signed request.
import { serviceUrl, transportFetch } from './transport.js'

let clockOffsetMs = 0
/** @type {Promise<number>|null} */
let shared = null

async function synchronise() {
  const t0 = Date.now()
  const res = await transportFetch(serviceUrl('/api/public/time'), { method: 'GET' })
  if (!res.ok) throw new Error('clock sync ' + res.status)
  const t1 = Date.now()
  const body = await res.json()
  const now = body?.now
  if (typeof now !== 'number' || !Number.isFinite(now)) throw new Error('clock sync: invalid payload')
  return now - Math.round((t0 + t1) / 2)
}

/**
 * Resolves (never rejects) with the settled offset. All callers share one
 * synchronisation until it is discarded; a failed one leaves the offset at 0.
 * @returns {Promise<number>}
 */
export function ensureClockSynced() {
  if (!shared) {
    shared = synchronise().then(
      (offset) => (clockOffsetMs = offset),
      () => (clockOffsetMs = 0),
    )
  }
  return shared
}

/** Forgets the shared synchronisation, so that the next signer measures again. */
export function discardClockSync() {
  shared = null
}

/** Service time minus local time, in milliseconds. */
export function getClockOffsetMs() {
  return clockOffsetMs
}

/** The local time corrected by the offset, in milliseconds since the epoch. */
export function serverNow() {
  return Date.now() + clockOffsetMs
}
