// The family session in local storage: the bearer token, the nickname and the
// `Family` record. Only getStoredFamily guards against storage errors; the
// other operations let them reach the caller.
import { isFamily } from './records.js'

export const TOKEN_KEY = 'pavoli_family_token'
export const NICKNAME_KEY = 'pavoli_family_nickname'
export const FAMILY_KEY = 'pavoli_family_settings'

/** @returns {string|null} */
export function getFamilyToken() {
  return localStorage.getItem(TOKEN_KEY)
}

/** @returns {string|null} */
export function getFamilyNickname() {
  return localStorage.getItem(NICKNAME_KEY)
}

/** @returns {import('./records.js').Family|null} the stored record, or null when absent or not valid */
export function getStoredFamily() {
  try {
    const text = localStorage.getItem(FAMILY_KEY)
    if (text === null) return null
    const family = JSON.parse(text)
    return isFamily(family) ? family : null
  } catch {
    return null
  }
}

/** @param {import('./records.js').Family} family */
export function storeFamily(family) {
  localStorage.setItem(FAMILY_KEY, JSON.stringify(family))
}

/**
 * @param {string} token
 * @param {string} [nickname]
 * @param {import('./records.js').Family} [family]
 */
export function saveFamilySession(token, nickname, family) {
  localStorage.setItem(TOKEN_KEY, token)
  localStorage.setItem(NICKNAME_KEY, nickname ?? '')
  if (family !== undefined && family !== null) storeFamily(family)
}

export function clearFamilySession() {
  localStorage.removeItem(TOKEN_KEY)
  localStorage.removeItem(NICKNAME_KEY)
  localStorage.removeItem(FAMILY_KEY)
}

export function hasFamilySession() {
  return !!getFamilyToken()
}
