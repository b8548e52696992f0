// Reading counted for the parents' report: the time a picture book is open
// and the pages turned in it, sent as "read" when the reader closes and when
// the page is hidden (a window closed while reading is not lost). Each span
// of reading is sent once; a span reopens when the page is shown again.
import { onScopeDispose, toValue } from 'vue'

/** One span of reading at a time: begin, count turns, end once. */
export function readingSpan(now = Date.now) {
  let openedAt = null
  let pages = 0
  return {
    get open() {
      return openedAt !== null
    },
    begin() {
      if (openedAt !== null) return
      openedAt = now()
      pages = 0
    },
    turned() {
      if (openedAt !== null) pages += 1
    },
    /** The span's whole seconds and turns, once; null when none is open or it holds nothing. */
    end() {
      if (openedAt === null) return null
      const seconds = Math.max(0, Math.round((now() - openedAt) / 1000))
      const pagesTurned = pages
      openedAt = null
      pages = 0
      return seconds > 0 || pagesTurned > 0 ? { pagesTurned, seconds } : null
    },
  }
}

/**
 * @param {object} options
 * @param {import('vue').MaybeRefOrGetter<number|undefined>} options.collectionId  left out while unknown
 * @param {import('vue').MaybeRefOrGetter<number>} options.episodeId
 * @param {(action: string, data: object) => void} options.report
 */
export function useReadingReport({ collectionId, episodeId, report, doc = document, win = window, now = Date.now }) {
  const span = readingSpan(now)
  let shown = false

  function send() {
    const read = span.end()
    if (!read) return
    const id = toValue(collectionId)
    report('read', { ...(id === undefined || id === null ? {} : { collectionId: id }), episodeId: toValue(episodeId), ...read })
  }

  const onVisibility = () => {
    if (doc.visibilityState === 'hidden') send()
    else if (shown) span.begin()
  }
  doc.addEventListener('visibilitychange', onVisibility)
  win.addEventListener('pagehide', send)
  onScopeDispose(() => {
    doc.removeEventListener('visibilitychange', onVisibility)
    win.removeEventListener('pagehide', send)
    send()
  })

  return {
    /** The book is on screen: reading starts counting (at once unless the page is hidden). */
    begin() {
      shown = true
      if (doc.visibilityState !== 'hidden') span.begin()
    },
    turned: () => span.turned(),
  }
}
