// What was started last on this device, per kind ("video", "audio"), newest
// first: one entry per collection, holding its latest episode and, for a
// video, the time the child had reached in it. Kept in local storage; never
// sent anywhere.

const STORAGE_KEY = 'pavoli_play_history'
const MAX_PER_KIND = 3
const KINDS = ['video', 'audio']

function emptyStore() {
  return { video: [], audio: [] }
}

const isEntry = (e) => !!e && typeof e === 'object' && typeof e.slug === 'string'

/**
 * One entry per collection, the latest first. Lists written before entries
 * were kept per collection hold several episodes of one series (one per
 * automatic advance): the newest of them stands for the collection, and every
 * other collection keeps its place.
 */
export function foldByCollection(list) {
  const newest = list
    .filter(isEntry)
    .map((e, i) => ({ e, i }))
    .sort((a, b) => (Number(b.e.at) || 0) - (Number(a.e.at) || 0) || a.i - b.i)
  const seen = new Set()
  const out = []
  for (const { e } of newest) {
    if (seen.has(e.slug)) continue
    seen.add(e.slug)
    out.push(e)
  }
  return out.slice(0, MAX_PER_KIND)
}

// Unreadable or corrupt storage reads as an empty history.
function readStore() {
  const store = emptyStore()
  try {
    const text = localStorage.getItem(STORAGE_KEY)
    if (!text) return store
    const parsed = JSON.parse(text)
    for (const kind of KINDS) {
      const list = parsed?.[kind]
      if (Array.isArray(list)) store[kind] = foldByCollection(list)
    }
  } catch {
    return emptyStore()
  }
  return store
}

function writeStore(store) {
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(store))
  } catch {
    // storage full or disabled: the history simply is not kept
  }
}

export function readPlayHistory(kind) {
  return readStore()[kind] ?? []
}

/** A time worth coming back to: a finite number of seconds above 0, to the tenth. */
function positionOf(value) {
  const n = Number(value)
  return Number.isFinite(n) && n > 0 ? Math.round(n * 10) / 10 : undefined
}

/**
 * Puts the episode at the front as its collection's entry. `entry` carries
 * every field but `at`; an entry for the same episode keeps the position it
 * had unless `entry` brings its own.
 */
export function pushPlayHistory(kind, entry) {
  if (!KINDS.includes(kind)) return
  const store = readStore()
  const before = store[kind].find((e) => e.slug === entry.slug)
  const samePlace = before && before.episodeId === entry.episodeId ? before.position : undefined
  const fresh = {
    slug: entry.slug,
    collectionId: entry.collectionId,
    episodeId: entry.episodeId,
    collectionTitle: entry.collectionTitle,
    episodeTitle: entry.episodeTitle,
    coverUrl: entry.coverUrl,
    position: positionOf(entry.position ?? samePlace),
    at: Date.now(),
  }
  store[kind] = [fresh, ...store[kind].filter((e) => e.slug !== entry.slug)].slice(0, MAX_PER_KIND)
  writeStore(store)
}

/**
 * Remembers how far the child got in the collection's current episode (0 or
 * less: from the start next time). Nothing happens when the collection's entry
 * names another episode.
 */
export function savePlayPosition(kind, slug, episodeId, seconds) {
  if (!KINDS.includes(kind)) return
  const store = readStore()
  const entry = store[kind].find((e) => e.slug === slug && e.episodeId === episodeId)
  if (!entry) return
  const position = positionOf(seconds)
  if (entry.position === position) return
  entry.position = position
  writeStore(store)
}
