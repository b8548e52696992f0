// A short-lived memory of service answers that one page fetched and the next
// page needs again: the collection detail the collection page just showed,
// the family record the home page just read. An answer younger than `freshMs`
// is reused as it is; one younger than `keepMs` is reused and refreshed in the
// background; older ones are fetched again. A request already on its way is
// shared, so a page that asks while the previous page's request is still
// running waits for that one. Failed requests are not remembered.

/**
 * @param {{now?: () => number, freshMs?: number, keepMs?: number, limit?: number}} [options]
 */
export function createAnswerCache({ now = Date.now, freshMs = 30_000, keepMs = 5 * 60_000, limit = 32 } = {}) {
  /** @type {Map<string, {at: number, value?: unknown, hasValue: boolean, pending: Promise<unknown>|null}>} */
  const entries = new Map()

  function start(key, load) {
    const entry = entries.get(key) ?? { at: 0, hasValue: false, pending: null }
    const pending = Promise.resolve()
      .then(load)
      .then(
        (value) => {
          if (entries.get(key) === entry) {
            entry.value = value
            entry.hasValue = true
            entry.at = now()
            entry.pending = null
          }
          return value
        },
        (error) => {
          if (entries.get(key) === entry) {
            entry.pending = null
            if (!entry.hasValue) entries.delete(key)
          }
          throw error
        },
      )
    entry.pending = pending
    entries.delete(key)
    entries.set(key, entry)
    while (entries.size > limit) entries.delete(entries.keys().next().value)
    return pending
  }

  return {
    /**
     * The remembered answer for `key`, or `load()`'s.
     * @template T
     * @param {string} key
     * @param {() => Promise<T>} load
     * @param {{fresh?: boolean, maxAgeMs?: number}} [options]  `fresh`: fetch anew (the answer is remembered for
     *   the next caller) unless one is on its way or, with `maxAgeMs`, arrived less than that long ago
     * @returns {Promise<T>}
     */
    get(key, load, { fresh = false, maxAgeMs = 0 } = {}) {
      const entry = entries.get(key)
      if (fresh) {
        if (entry?.pending) return entry.pending
        if (entry?.hasValue && now() - entry.at < maxAgeMs) return Promise.resolve(entry.value)
        return start(key, load)
      }
      if (entry?.pending && !entry.hasValue) return entry.pending
      if (entry?.hasValue) {
        const age = now() - entry.at
        if (age < freshMs) return Promise.resolve(entry.value)
        if (age < keepMs) {
          // Reused now, refreshed for the next caller; a failed refresh keeps the old answer.
          if (!entry.pending) start(key, load).catch(() => {})
          return Promise.resolve(entry.value)
        }
      }
      return entry?.pending ?? start(key, load)
    },
    /** Remembers `value` as the answer for `key` now. */
    put(key, value) {
      const entry = entries.get(key) ?? { pending: null }
      Object.assign(entry, { value, hasValue: true, at: now() })
      entries.set(key, entry)
    },
    clear() {
      entries.clear()
    },
  }
}
