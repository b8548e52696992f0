// Remote-control focus navigation. The focus movement and focus retries arrive
// with the remote-control work; for now installation watches the keys (which
// may switch television mode on) and runs the television detection, as
// start-up expects.
import { detectTvMode, enableTvMode, installTvKeyWatch, isTvMode } from './tv.js'

/**
 * Installs remote navigation for the app's router.
 * @param {import('vue-router').Router} [router]
 * @returns {boolean} the television flag
 */
export function installRemoteNavigation(router) {
  void router
  installTvKeyWatch()
  if (detectTvMode()) enableTvMode('自动识别')
  return isTvMode()
}

/** Starts a new series of television focus retries (arrives with the focus movement). */
export function scheduleTvFocus() {}
