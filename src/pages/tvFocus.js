// Asks remote-control navigation for the page's start focus. Outside
// television mode nothing happens.
import { focusTvStart } from '../platform/remoteNavigation.js'

/** @returns {boolean} whether an element was focused */
export function requestTvStartFocus(force = false) {
  return focusTvStart(force)
}
