// Rules of the collection page: theme by collection type, episode icons and
// duration labels, where an episode opens, and where "back" leads.

const THEMES = {
  book: { ring: '#E1F8E9', shadow: '#CFF1DC', soft: '#F0FBF4', text: '#1E7A45', emoji: '📖' },
  music: { ring: '#DFF3FF', shadow: '#C9EBFF', soft: '#EEF9FF', text: '#1C6E9E', emoji: '🎵' },
  other: { ring: '#FFFCF6', shadow: '#E9AC57', soft: '#FFF8F1', text: '#20344E', emoji: '📺' },
}

export function collectionTheme(type) {
  return THEMES[type === 'book' || type === 'music' ? type : 'other']
}

const EPISODE_ICONS = { audio: '🎵', pdf: '📖', image: '🖼' }

export function episodeIcon(mediaType) {
  return EPISODE_ICONS[mediaType] ?? '🎬'
}

const pad2 = (n) => String(n).padStart(2, '0')

// Seconds rounded to the nearest whole number (halves up); h:mm:ss from one
// hour on, else m:ss; nothing for zero or less.
export function durationLabel(seconds) {
  const total = Math.floor(Number(seconds) + 0.5)
  if (!Number.isFinite(total) || total <= 0) return ''
  const h = Math.floor(total / 3600)
  const m = Math.floor((total % 3600) / 60)
  const s = total % 60
  return h > 0 ? `${h}:${pad2(m)}:${pad2(s)}` : `${m}:${pad2(s)}`
}

// The player route for an episode of the collection `slug`.
export function episodeRoute(slug, episode) {
  const name = episode.mediaType === 'audio' ? 'play-music' : episode.mediaType === 'pdf' ? 'book' : 'play'
  return { name, params: { slug, id: String(episode.id) } }
}

// A collection that hands over to its only item as soon as it has loaded:
// one music track goes to the music page, one pdf (or unknown) book page to
// the reader. Null when the page stays.
export function passThroughRoute(slug, detail) {
  const episodes = Array.isArray(detail?.episodes) ? detail.episodes : []
  if (episodes.length !== 1) return null
  const only = episodes[0]
  if (detail.type === 'music') {
    return { name: 'play-music', params: { slug, id: String(only.id) } }
  }
  if (detail.type === 'book' && (only.mediaType === 'pdf' || only.mediaType === 'unknown')) {
    return { name: 'book', params: { slug, id: String(only.id) } }
  }
  return null
}

// Back goes back in history unless that would land in a video or music player
// (or there is no previous entry); then it replaces the route with home.
export function backGoesToHistory(previousPath) {
  if (typeof previousPath !== 'string' || !previousPath) return false
  return !previousPath.includes('/play/') && !previousPath.includes('/music/')
}
