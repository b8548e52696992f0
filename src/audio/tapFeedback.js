// Document-wide tap feedback for every element marked `data-pop`: a jiggle,
// its sound (`data-sfx`, "pop" when absent) and a short vibration.
import { playSfx, unlockAudio } from './sfx.js'

const JIGGLE_CLASS = 'pop-anim'
const JIGGLE_FALLBACK_MS = 600
const VIBRATE_MS = 8

let installed = false
const pendingJiggles = new WeakMap()

function popTarget(target) {
  const el = target && typeof target.closest === 'function' ? target.closest('[data-pop]') : null
  if (!el) return null
  if (el.tagName === 'BUTTON' && el.disabled) return null
  return el
}

/** Restarts the jiggle animation on `el` and removes it when done. */
export function jiggle(el) {
  const previous = pendingJiggles.get(el)
  if (previous) previous()
  el.classList.remove(JIGGLE_CLASS)
  el.getBoundingClientRect() // force a layout so the animation starts over (HTML or SVG)
  el.classList.add(JIGGLE_CLASS)
  let timer = 0
  const done = () => {
    clearTimeout(timer)
    el.removeEventListener('animationend', onEnd)
    pendingJiggles.delete(el)
    el.classList.remove(JIGGLE_CLASS)
  }
  const onEnd = (ev) => {
    if (ev.target === el) done()
  }
  el.addEventListener('animationend', onEnd)
  timer = setTimeout(done, JIGGLE_FALLBACK_MS)
  pendingJiggles.set(el, done)
}

function feedback(el) {
  jiggle(el)
  playSfx(el.getAttribute('data-sfx') || 'pop')
  try {
    if (typeof navigator.vibrate === 'function') navigator.vibrate(VIBRATE_MS)
  } catch {
    // ignored
  }
}

/**
 * Installs tap feedback once on the document. Returns a function that removes it.
 */
export function installTapFeedback(doc = document) {
  if (installed) return () => {}
  installed = true

  const unlock = () => {
    doc.removeEventListener('pointerdown', unlock, true)
    doc.removeEventListener('keydown', unlock, true)
    unlockAudio()
  }
  const onPointerDown = (ev) => {
    if (ev.button !== 0) return
    const el = popTarget(ev.target)
    if (el) feedback(el)
  }
  const onKeyDown = (ev) => {
    if (ev.key !== 'Enter' && ev.key !== ' ' && ev.key !== 'Spacebar') return
    const el = popTarget(ev.target)
    if (el) feedback(el)
  }

  doc.addEventListener('pointerdown', unlock, true)
  doc.addEventListener('keydown', unlock, true)
  doc.addEventListener('pointerdown', onPointerDown, { passive: true })
  doc.addEventListener('keydown', onKeyDown)

  return function uninstallTapFeedback() {
    doc.removeEventListener('pointerdown', unlock, true)
    doc.removeEventListener('keydown', unlock, true)
    doc.removeEventListener('pointerdown', onPointerDown, { passive: true })
    doc.removeEventListener('keydown', onKeyDown)
    installed = false
  }
}
