// Media on hold: while an eye-care overlay is up (the distance pause or the
// daily limit), only the overlay's own button may start playback again. The
// remote's play/pause and OK keys and the system media controls ask here
// before they play.

const holders = new Set()

/** `owner` (one play session) holds the page's media paused. */
export function holdMedia(owner) {
  holders.add(owner)
}

export function releaseMedia(owner) {
  holders.delete(owner)
}

/** Whether some play session holds the page's media paused. */
export function mediaOnHold() {
  return holders.size > 0
}
