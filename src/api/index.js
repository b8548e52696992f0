// The family service client: requests, endpoints, the family session, the
// server clock and activity reports.
export { ApiError, apiRequest, openServicePage } from './client.js'
export {
  fetchFamily,
  getCollection,
  getEpisodePlay,
  listCollections,
  loadCollection,
  loadEpisodePlay,
  loadFamily,
  reportSnapshot,
  signSnapshot,
  verifyPasscode,
} from './endpoints.js'
export { reportActivity, reportAppOpen } from './activity.js'
export { discardClockSync, ensureClockSynced, getClockOffsetMs, serverNow } from './clock.js'
export { clientType, sha256Hex, signatureHeaders } from './signing.js'
export { serviceUrl, transportFetch } from './transport.js'
export {
  clearFamilySession,
  getFamilyNickname,
  getFamilyToken,
  getStoredFamily,
  hasFamilySession,
  saveFamilySession,
  storeFamily,
} from './session.js'
export { isFamily } from './records.js'
