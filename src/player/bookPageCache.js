// The reader's page cache: drawn canvases (a few, oldest evicted first) and
// the JPEG snapshots of pages (object URLs, kept while the reader is open).
import { CACHED_CANVASES } from './bookRules.js'

export class PageCache {
  /** @param {(url: string) => void} revoke  releases a snapshot URL */
  constructor(revoke = (url) => URL.revokeObjectURL(url), max = CACHED_CANVASES) {
    this.max = max
    this.canvases = new Map()
    this.snapshots = new Map()
    this.revoke = revoke
  }

  getCanvas(page) {
    return this.canvases.get(page) ?? null
  }

  /**
   * Stores a canvas; past `max` entries the earliest stored page that is not
   * in `keep` goes (one per call; none when every page is kept).
   */
  setCanvas(page, canvas, keep = []) {
    this.canvases.set(page, canvas)
    if (this.canvases.size <= this.max) return
    for (const cached of this.canvases.keys()) {
      if (!keep.includes(cached)) {
        this.canvases.delete(cached)
        return
      }
    }
  }

  getSnapshot(page) {
    return this.snapshots.get(page) ?? null
  }

  setSnapshot(page, url) {
    const old = this.snapshots.get(page)
    if (old && old !== url) this.revoke(old)
    this.snapshots.set(page, url)
  }

  clearCanvases() {
    this.canvases.clear()
  }

  dispose() {
    for (const url of this.snapshots.values()) this.revoke(url)
    this.snapshots.clear()
    this.canvases.clear()
  }
}
