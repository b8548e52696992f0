// Where a warmed media element or player waits until it is taken: out of
// sight and out of the pointer's way.
export const WARM_HIDDEN_STYLE = Object.freeze({
  position: 'fixed',
  left: '-9999px',
  top: '0',
  width: '2px',
  height: '2px',
  opacity: '0',
  pointerEvents: 'none',
})
