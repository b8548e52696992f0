// The page each picture book was left at on this device, so that it reopens
// there. Kept in local storage per book (episode id), for the books read most
// recently; never sent anywhere.

const STORAGE_KEY = 'pavoli_book_pages'
export const MAX_BOOKS = 50

// book id -> { page, at }; unreadable or corrupt storage reads as empty.
function readStore() {
  try {
    const parsed = JSON.parse(localStorage.getItem(STORAGE_KEY) || '{}')
    return parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {}
  } catch {
    return {}
  }
}

/** The page to open book `id` at: the one it was left at, or 1. */
export function readBookPage(id) {
  const page = Number(readStore()[String(id)]?.page)
  return Number.isInteger(page) && page >= 1 ? page : 1
}

/** Remembers that book `id` is at `page`; the books left longest ago go beyond MAX_BOOKS. */
export function saveBookPage(id, page) {
  if (!Number.isInteger(page) || page < 1) return
  const store = readStore()
  store[String(id)] = { page, at: Date.now() }
  const kept = Object.entries(store)
    .sort(([, a], [, b]) => (Number(b?.at) || 0) - (Number(a?.at) || 0))
    .slice(0, MAX_BOOKS)
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(Object.fromEntries(kept)))
  } catch {
    // storage full or disabled: the book opens at page 1 next time
  }
}
