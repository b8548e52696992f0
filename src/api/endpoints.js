// The family service's kids endpoints. All are signed, carry the family token
// when one is stored, and fail by the rule of apiRequest.
import { createAnswerCache } from './answerCache.js'
import { apiRequest } from './client.js'
import { getFamilyToken, storeFamily } from './session.js'

const json = (method, body) => ({ method, body: JSON.stringify(body) })

/** @returns {Promise<{token: string, family: import('./records.js').Family}>} */
export function verifyPasscode(passcode) {
  return apiRequest('/api/kids/verify', json('POST', { passcode }))
}

/** Fetches the family record, stores it and returns it. */
export async function fetchFamily() {
  const { family } = await apiRequest('/api/kids/family')
  storeFamily(family)
  return family
}

/** @returns {Promise<{items: import('./records.js').Collection[]}>} */
export function listCollections(type) {
  const query = type ? '?type=' + encodeURIComponent(type) : ''
  return apiRequest('/api/kids/collections' + query)
}

/** @returns {Promise<import('./records.js').CollectionDetail>} */
export function getCollection(slug) {
  return apiRequest('/api/kids/collections/' + encodeURIComponent(slug))
}

/** @returns {Promise<import('./records.js').Episode>} */
export function getEpisodePlay(id) {
  return apiRequest('/api/kids/episodes/' + id + '/play')
}

/** @returns {Promise<import('./records.js').SnapshotTicket>} */
export function signSnapshot() {
  return apiRequest('/api/kids/snapshots/sign')
}

/** @param {import('./records.js').SnapshotReport} report */
export async function reportSnapshot(report) {
  await apiRequest('/api/kids/snapshots', json('POST', report))
}

/**
 * Tells the family service whether this device's distance guard is calibrated.
 * @param {{deviceId: string, deviceClass: string, calibrated: boolean, calibratedAt: string, who: string}} report
 */
export async function reportDeviceCalibration(report) {
  await apiRequest('/api/kids/device-calibration', json('POST', report))
}

// ---- answers shared between pages

const shared = createAnswerCache()

// Answers belong to the family session that fetched them.
function sessionKey() {
  try {
    return getFamilyToken() ?? ''
  } catch {
    return ''
  }
}

/**
 * The collection detail, reused when another page fetched it moments ago.
 * `{fresh: true}` always asks the service (and remembers the answer).
 * @returns {Promise<import('./records.js').CollectionDetail>}
 */
export function loadCollection(slug, options) {
  return shared.get(`${sessionKey()}|collection|${slug}`, () => getCollection(slug), options)
}

/** The family record (stored as fetchFamily stores it), reused when fetched moments ago. */
export function loadFamily(options) {
  return shared.get(`${sessionKey()}|family`, () => fetchFamily(), options)
}

/** An episode's play record, reused when fetched moments ago. */
export function loadEpisodePlay(id, options) {
  return shared.get(`${sessionKey()}|episode|${id}`, () => getEpisodePlay(id), options)
}
