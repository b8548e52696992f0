// Remote-control focus navigation. The key handling and focus retries arrive
// with the remote-control work; for now installation runs the television
// detection, as start-up expects.
import { detectTvMode, enableTvMode, isTvMode } from './tv.js'

/**
 * Installs remote navigation for the app's router.
 * @param {import('vue-router').Router} [router]
 * @returns {boolean} the television flag
 */
export function installRemoteNavigation(router) {
  void router
  if (detectTvMode()) enableTvMode('自动识别')
  return isTvMode()
}
