// Build settings, fixed when the page is built (vite.config.js fills them in).
/* global __PAVOLI_CONFIG__ */
const config = typeof __PAVOLI_CONFIG__ !== 'undefined' ? __PAVOLI_CONFIG__ : {}

// Empty: this build names no service of its own and pairs with one (src/api/connection.js).
export const SERVICE_BASE_URL = config.serviceBaseUrl ?? 'http://127.0.0.1:8787'
export const SIGNING_CONSTANT = config.signingConstant ?? ''
export const DEVELOPMENT = !!config.development
export const DEV_UNLOCK_TAPS = config.devUnlockTaps ?? 7
export const DEV_UNLOCK_GAP_MS = config.devUnlockGapMs ?? 600
