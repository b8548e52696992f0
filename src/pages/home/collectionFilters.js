// What the home page shows: the type table, the chips and age options, and the
// lists derived from the family's collections and the chosen filters.

export const TYPE_TABLE = {
  video: { label: '动画', emoji: '📺', unit: '集', ring: '#FFFCF6', shadow: '#E9AC57', soft: '#FFF8F1', text: '#20344E' },
  music: { label: '音乐', emoji: '🎵', unit: '首', ring: '#DFF3FF', shadow: '#C9EBFF', soft: '#EEF9FF', text: '#1C6E9E' },
  book: { label: '绘本', emoji: '📖', unit: '篇', ring: '#E1F8E9', shadow: '#CFF1DC', soft: '#F0FBF4', text: '#1E7A45' },
}

// Any type other than music and book is shown as video.
export function typeKey(type) {
  return type === 'music' || type === 'book' ? type : 'video'
}

export function typeInfo(type) {
  return TYPE_TABLE[typeKey(type)]
}

export const TYPE_CHIPS = [
  { key: '', label: '全部', emoji: '🌟', ring: '#FFF1D2', shadow: '#FFE7B8', soft: '#FFF7E6' },
  ...['video', 'music', 'book'].map((key) => ({ key, ...TYPE_TABLE[key] })),
]

export const AGE_OPTIONS = [
  { value: 0, label: '全部年龄', emoji: '🌟' },
  { value: 3, label: '3 岁', emoji: '🐣' },
  { value: 4, label: '4 岁', emoji: '🐻' },
  { value: 5, label: '5 岁', emoji: '🦊' },
  { value: 6, label: '6 岁', emoji: '🚀' },
]

const DEFAULT_AGE_MIN = 3
const DEFAULT_AGE_MAX = 6

function bound(value, fallback) {
  return typeof value === 'number' && Number.isFinite(value) ? value : fallback
}

export function passesAge(collection, age) {
  if (!age) return true
  return bound(collection.ageMin, DEFAULT_AGE_MIN) <= age && age <= bound(collection.ageMax, DEFAULT_AGE_MAX)
}

export function normaliseQuery(query) {
  return String(query ?? '').trim().toLowerCase()
}

export function passesName(collection, query) {
  const q = normaliseQuery(query)
  if (!q) return true
  return (
    String(collection.title ?? '').toLowerCase().includes(q) ||
    String(collection.slug ?? '').toLowerCase().includes(q)
  )
}

// Collections that pass the age and name filters, in service order.
export function matchingCollections(collections, { ageFilter = 0, query = '' } = {}) {
  return collections.filter((c) => passesAge(c, ageFilter) && passesName(c, query))
}

// `matching` narrowed to the chosen type; the empty key means every type.
export function visibleCollections(matching, typeFilter) {
  if (!typeFilter) return matching
  return matching.filter((c) => c.type === typeFilter)
}

// Chip counts follow the age and name filters but not the type filter.
export function chipCounts(matching) {
  const counts = { '': matching.length, video: 0, music: 0, book: 0 }
  for (const c of matching) {
    if (c.type === 'video' || c.type === 'music' || c.type === 'book') counts[c.type] += 1
  }
  return counts
}

export function filtersActive(ageFilter, query) {
  return ageFilter !== 0 || normaliseQuery(query) !== ''
}

// "12 集"; a music collection with no episodes still counts as one track;
// anything else without episodes is "马上就来".
export function countLabel(collection) {
  let n = Number(collection.episodeCount) || 0
  if (collection.type === 'music' && n <= 0) n = 1
  return n > 0 ? `${n} ${typeInfo(collection.type).unit}` : '马上就来'
}

// Index of the random pick, or -1 when there is nothing to pick.
export function randomIndex(size, random = Math.random) {
  if (size <= 0) return -1
  return Math.min(size - 1, Math.floor(random() * size))
}

// Where opening a collection from the home page leads, given its detail
// (null when the collection page decides, or when the detail failed).
//   { name, params, query?, report? }
export function needsDetail(collection) {
  return collection.type === 'music' || collection.type === 'book'
}

// The collections whose detail a tap needs before it can go anywhere (music
// albums and picture books open straight into their player), fetched ahead in
// idle time: at most `limit`, in the order shown.
export function detailsToWarm(collections, limit = 8) {
  return collections.filter((c) => c && c.slug && needsDetail(c)).slice(0, limit)
}

// The song a tap on the first album shown would start, warmed in idle time
// like the album details (null when there is none to warm).
export function songToWarm(collections, details) {
  const at = collections.findIndex((c) => c?.type === 'music')
  const first = at >= 0 ? details[at]?.episodes?.[0] : null
  return first && first.mediaType === 'audio' && first.resourceUrl ? first : null
}

// The episode the "continue watching" tile would play, warmed in idle time
// (null unless it is a video with an address).
export function episodeToContinue(entry, detail) {
  const id = Number(entry?.episodeId)
  const episode = Array.isArray(detail?.episodes) ? detail.episodes.find((e) => e && e.id === id) : null
  return episode && episode.mediaType === 'video' && episode.resourceUrl ? episode : null
}

// Where a tile leads. An album opens straight into its first track, whose
// start the player reports as "play" (the tile reports nothing of its own).
export function openTarget(collection, detail) {
  const toCollection = { name: 'collection', params: { slug: collection.slug } }
  if (!needsDetail(collection) || !detail) return toCollection
  const episodes = Array.isArray(detail.episodes) ? detail.episodes : []
  if (collection.type === 'music' && episodes.length >= 1) {
    const first = episodes[0]
    return {
      name: 'play-music',
      params: { slug: collection.slug, id: String(first.id) },
      query: { auto: '1' },
    }
  }
  if (collection.type === 'book' && episodes.length === 1) {
    return { name: 'book', params: { slug: collection.slug, id: String(episodes[0].id) } }
  }
  return toCollection
}

// Where a recent-row entry leads: a video goes on from the whole second the child had reached.
export function recentTarget(kind, entry) {
  const params = { slug: entry.slug, id: String(entry.episodeId) }
  if (kind === 'audio') return { name: 'play-music', params, query: { auto: '1' } }
  const at = Math.floor(Number(entry.position) || 0)
  return at > 0 ? { name: 'play', params, query: { t: String(at) } } : { name: 'play', params }
}

/** "看到 m:ss" for an entry with a time to go on from, else "". */
export function positionLabel(entry) {
  const at = Math.floor(Number(entry?.position) || 0)
  if (at <= 0) return ''
  return `看到 ${Math.floor(at / 60)}:${String(at % 60).padStart(2, '0')}`
}
