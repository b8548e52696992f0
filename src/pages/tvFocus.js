// Asks remote-control navigation for the page's start focus. Outside
// television mode (or before remote navigation offers it) nothing happens.
import * as remoteNavigation from '../platform/remoteNavigation.js'

export function requestTvStartFocus(force = false) {
  const focusTvStart = remoteNavigation.focusTvStart
  return typeof focusTvStart === 'function' ? focusTvStart(force) : false
}
