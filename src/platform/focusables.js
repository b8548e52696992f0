// What a remote control can reach: the focus candidates on the screen, inside
// the topmost visible focus layer when one is shown. Measured afresh each call.

export const FOCUSABLE_SELECTOR = [
  'button:not([disabled])',
  'a[href]',
  "input:not([type='hidden']):not([disabled])",
  'select:not([disabled])',
  'textarea:not([disabled])',
  "[tabindex]:not([tabindex='-1'])",
].join(',')

const LAYER_MIN = 8
const CANDIDATE_MIN = 4
const IN_VIEW_TOLERANCE = 40

function usableBox(el) {
  if (!el.isConnected || el.closest('[inert]')) return null
  const box = el.getBoundingClientRect()
  if (box.width < CANDIDATE_MIN || box.height < CANDIDATE_MIN) return null
  const style = getComputedStyle(el)
  if (style.visibility === 'hidden' || style.display === 'none') return null
  return box
}

function candidatesOf(root) {
  const out = []
  for (const el of root.querySelectorAll(FOCUSABLE_SELECTOR)) {
    const box = usableBox(el)
    if (!box) continue
    out.push({
      el,
      cx: box.left + box.width / 2,
      cy: box.top + box.height / 2,
      inView: box.bottom > -IN_VIEW_TOLERANCE && box.top < window.innerHeight + IN_VIEW_TOLERANCE,
    })
  }
  return out
}

/** The last shown focus layer (`data-tv-layer`) in document order, or null. */
export function topFocusLayer() {
  const layers = document.querySelectorAll('[data-tv-layer]')
  for (let i = layers.length - 1; i >= 0; i--) {
    const box = layers[i].getBoundingClientRect()
    if (box.width > LAYER_MIN && box.height > LAYER_MIN) return layers[i]
  }
  return null
}

/** Candidates `{ el, cx, cy, inView }` in document order. */
export function collectFocusables() {
  if (typeof document === 'undefined') return []
  const layer = topFocusLayer()
  if (layer) {
    const inLayer = candidatesOf(layer)
    if (inLayer.length) return inLayer
  }
  return candidatesOf(document)
}
