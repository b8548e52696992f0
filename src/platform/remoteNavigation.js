// Remote-control focus navigation: arrows move the focus spatially over what
// can be clicked, OK clicks (or plays and pauses on a player page), the
// play/pause key and left/right act on the page's media, and after every page
// change a series of retries puts the focus on the page's start element. A
// native television wrapper injects its keys through window.__pavoliRemoteKey.
// Everything here acts only while television mode is on; before that the keys
// are only counted, and may switch it on (see tv.js).
import { enableTvMode, detectTvMode, isTvMode, noteInjectedKeyDown, noteRemoteKeyDown } from './tv.js'
import { FOCUSABLE_SELECTOR, collectFocusables } from './focusables.js'
import { remoteKeyClass } from './remoteKeys.js'
import { mediaOnHold } from '../eyecare/mediaHold.js'
import {
  SEEK_STEP_SECONDS,
  chooseStart,
  createKeyUpGate,
  findNeighbour,
  remoteRouteKind,
  seekPosition,
  startRetrySeries,
} from './focusRules.js'

const DIRECTIONS = new Set(['up', 'down', 'left', 'right'])

const state = {
  installed: false,
  /** The last element focused here, or the focusable at or above the last click. */
  lastFocused: null,
  cancelRetries: null,
}

const now = () => (typeof performance !== 'undefined' ? performance.now() : Date.now())
/** Which direction key-ups still move the focus after their key-downs. */
const keyUps = createKeyUpGate(now)

// ---- focus

function holdsFocus(el) {
  return !!el && el !== document.body && el !== document.documentElement && el.isConnected
}

/** The candidate that holds the focus: the active element, else the last focused one. */
export function currentFocusable(candidates) {
  for (const el of [document.activeElement, state.lastFocused]) {
    if (!holdsFocus(el)) continue
    const found = candidates.find((c) => c.el === el || c.el.contains(el))
    if (found) return found
  }
  return null
}

function focusElement(el) {
  try {
    el.focus({ preventScroll: true })
  } catch {
    el.focus()
  }
  state.lastFocused = el
  el.scrollIntoView?.({ block: 'nearest', inline: 'nearest', behavior: 'smooth' })
}

const isStartCandidate = (c) => !!c.el.closest?.('[data-tv-start]')

function focusStart(candidates) {
  const start = chooseStart(candidates, isStartCandidate)
  if (start) focusElement(start.el)
  return start
}

function moveFocus(direction) {
  const candidates = collectFocusables()
  if (!candidates.length) return
  const current = currentFocusable(candidates)
  if (!current) {
    // The first press focuses the start element and takes one step from it.
    const start = focusStart(candidates)
    const next = start && findNeighbour(candidates, start, direction, true)
    if (next) focusElement(next.el)
    return
  }
  const next = findNeighbour(candidates, current, direction, true) || findNeighbour(candidates, current, direction, false)
  if (next) focusElement(next.el)
}

/**
 * Focuses the page's start element in television mode, unless something
 * already holds the focus (ignored with `force`). True when it focused one.
 */
export function focusTvStart(force = false) {
  if (!isTvMode()) return false
  const candidates = collectFocusables()
  if (!force && currentFocusable(candidates)) return false
  return !!focusStart(candidates)
}

/** Cancels the focus retries still pending. */
export function cancelTvFocus() {
  state.cancelRetries?.()
  state.cancelRetries = null
}

/** Starts a new series of focus retries (television mode only); the previous series is cancelled. */
export function scheduleTvFocus() {
  if (!isTvMode()) return
  state.cancelRetries?.()
  state.cancelRetries = startRetrySeries(() => {
    const candidates = collectFocusables()
    if (!currentFocusable(candidates)) focusStart(candidates)
  })
}

// ---- media

function pageMedia() {
  return document.querySelector('video, audio')
}

function toggleMedia(media) {
  if (!media) return
  if (media.paused) {
    // Under an eye-care overlay only its own button plays again.
    if (mediaOnHold()) return
    try {
      Promise.resolve(media.play()).catch(() => {})
    } catch {
      // A refused play leaves the page as it is.
    }
  } else {
    media.pause()
  }
}

function seekMedia(media, delta) {
  const to = seekPosition(media.currentTime, media.duration, delta)
  if (to !== null) media.currentTime = to
}

const routeKind = () => remoteRouteKind(window.location.hash, window.location.pathname)

// ---- keys

function onKeyDown(event) {
  const wasTv = isTvMode()
  const kind = noteRemoteKeyDown(event) // counts, labels, may switch television mode on
  if (!kind || !isTvMode()) return
  if (!wasTv) scheduleTvFocus()

  if (kind === 'playpause') {
    event.preventDefault()
    toggleMedia(pageMedia())
    return
  }

  const route = routeKind()
  const sideways = kind === 'left' || kind === 'right'
  if (DIRECTIONS.has(kind)) {
    if (sideways && route === 'play') {
      const media = pageMedia()
      if (media) {
        keyUps.down(kind)
        // The player's own arrow shortcut would seek a second time.
        event.preventDefault()
        event.stopImmediatePropagation()
        seekMedia(media, kind === 'right' ? SEEK_STEP_SECONDS : -SEEK_STEP_SECONDS)
        return
      }
    }
    keyUps.down(kind)
    if (sideways && route === 'book') return // the reader turns its pages
    event.preventDefault()
    event.stopImmediatePropagation()
    moveFocus(kind)
    return
  }

  // OK
  const active = document.activeElement
  if (holdsFocus(active) && active.matches?.(FOCUSABLE_SELECTOR)) {
    if (event.__remoteSynthetic) {
      // An injected key has no activation of its own.
      event.preventDefault()
      event.stopImmediatePropagation()
      active.click()
    }
    return
  }
  if (route === 'play') {
    const media = pageMedia()
    if (media) {
      event.preventDefault()
      toggleMedia(media)
      return
    }
  }
  if (focusStart(collectFocusables())) {
    event.preventDefault()
    event.stopImmediatePropagation()
  }
}

function onKeyUp(event) {
  const kind = remoteKeyClass(event)
  if (!DIRECTIONS.has(kind) || !isTvMode()) return
  if (!keyUps.up(kind)) return
  event.preventDefault()
  moveFocus(kind)
}

function onClick(event) {
  const el = event.target?.closest?.(FOCUSABLE_SELECTOR)
  if (el) state.lastFocused = el
}

/** The native key bridge: a wrapper's remote key becomes a key event on the window. */
function injectRemoteKey(type, key, keyCode) {
  if (type === 'keydown') noteInjectedKeyDown()
  const code = Number(keyCode) || 0
  const event = new KeyboardEvent(String(type), {
    key: String(key ?? ''),
    code: String(key ?? ''),
    keyCode: code,
    which: code,
    bubbles: true,
    cancelable: true,
  })
  // Engines that ignore the legacy fields of the initialiser still report them.
  if (event.keyCode !== code) Object.defineProperty(event, 'keyCode', { value: code })
  if (event.which !== code) Object.defineProperty(event, 'which', { value: code })
  Object.defineProperty(event, '__remoteSynthetic', { value: true, enumerable: true })
  Object.defineProperty(event, '__remoteKeyCode', { value: code, enumerable: true })
  window.dispatchEvent(event)
}

/**
 * Installs remote navigation once for the life of the page: the native key
 * bridge, the key and click listeners (capture phase, ahead of the pages'),
 * the focus retries after each route change, and the television detection.
 * @param {import('vue-router').Router} [router]
 * @returns {boolean} the television flag
 */
export function installRemoteNavigation(router) {
  if (!state.installed) {
    state.installed = true
    if (typeof window.__pavoliRemoteKey === 'undefined') window.__pavoliRemoteKey = injectRemoteKey
    const options = { capture: true, passive: false }
    window.addEventListener('keydown', onKeyDown, options)
    window.addEventListener('keyup', onKeyUp, options)
    document.addEventListener('click', onClick, true)
    router?.afterEach(() => scheduleTvFocus())
    if (detectTvMode()) enableTvMode('自动识别')
    setTimeout(scheduleTvFocus, 0)
  }
  return isTvMode()
}
