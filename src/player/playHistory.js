// The last few episodes started on this device, per kind ("video", "audio"),
// newest first. Kept in local storage; never sent anywhere.

const STORAGE_KEY = 'pavoli_play_history'
const MAX_PER_KIND = 3
const KINDS = ['video', 'audio']

function emptyStore() {
  return { video: [], audio: [] }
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
      if (Array.isArray(list)) store[kind] = list
    }
  } catch {
    return emptyStore()
  }
  return store
}

export function readPlayHistory(kind) {
  return readStore()[kind] ?? []
}

// `entry` carries every field but `at`.
export function pushPlayHistory(kind, entry) {
  if (!KINDS.includes(kind)) return
  const store = readStore()
  const others = store[kind].filter(
    (e) => !(e && e.slug === entry.slug && e.episodeId === entry.episodeId),
  )
  const fresh = {
    slug: entry.slug,
    collectionId: entry.collectionId,
    episodeId: entry.episodeId,
    collectionTitle: entry.collectionTitle,
    episodeTitle: entry.episodeTitle,
    coverUrl: entry.coverUrl,
    at: Date.now(),
  }
  store[kind] = [fresh, ...others].slice(0, MAX_PER_KIND)
  try {
    localStorage.setItem(STORAGE_KEY, JSON.stringify(store))
  } catch {
    // storage full or disabled: the history simply is not kept
  }
}
