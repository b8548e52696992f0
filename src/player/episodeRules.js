// Rules of the episode pages (video and music): which episode the route
// names, its neighbours, which page an episode belongs on, and what the play
// history records. Plain functions over the service's records.

const HLS_URL = /\.m3u8(?:[?#]|$)/i

/** True when `url` names an HLS playlist (a query or a fragment may follow). */
export function isHlsUrl(url) {
  return typeof url === 'string' && HLS_URL.test(url)
}

/** The episodes of a collection detail, or an empty list. */
export function episodesOf(detail) {
  return Array.isArray(detail?.episodes) ? detail.episodes : []
}

/** The route's id as a number (NaN when missing or not a number). */
export function routeEpisodeId(param) {
  if (param === undefined || param === null || param === '') return NaN
  return Number(Array.isArray(param) ? param[0] : param)
}

/** Index of the episode whose id equals `id`; -1 when there is none. */
export function episodeIndex(episodes, id) {
  return episodes.findIndex((e) => e && e.id === id)
}

/** The episodes before and after `index` (null at the ends and for -1). */
export function neighbours(episodes, index) {
  if (index < 0) return { prev: null, next: null }
  return {
    prev: index > 0 ? episodes[index - 1] : null,
    next: index < episodes.length - 1 ? episodes[index + 1] : null,
  }
}

/** Every audio episode; else the current episode alone; else nothing. */
export function audioTracks(episodes, current) {
  const tracks = episodes.filter((e) => e && e.mediaType === 'audio')
  if (tracks.length) return tracks
  return current ? [current] : []
}

/**
 * Where an episode reached through the page of `kind` belongs instead:
 * a non-audio episode on the music page goes to "play", an audio episode on
 * the video page goes to "play-music". Null when it stays.
 */
export function kindRedirect(kind, episode, slug) {
  if (!episode) return null
  const params = { slug, id: String(episode.id) }
  if (kind === 'audio' && episode.mediaType !== 'audio') return { name: 'play', params }
  if (kind === 'video' && episode.mediaType === 'audio') return { name: 'play-music', params }
  return null
}

/** The play-history entry for `episode` of the collection `detail` (which may be missing). */
export function historyEntry(slug, detail, episode) {
  return {
    slug,
    collectionId: detail?.id ?? 0,
    episodeId: episode.id,
    collectionTitle: detail?.title ?? '',
    episodeTitle: episode.title,
    coverUrl: episode.coverUrl,
  }
}

/** The route for episode `id` of the collection `slug` on the route `routeName`. */
export function episodeRouteFor(routeName, slug, id) {
  return { name: routeName, params: { slug, id: String(id) } }
}

/**
 * What an HLS playlist's player fetches first: for a master playlist the first
 * variant's playlist (`{ variant }`), for a media playlist its initialisation
 * section, when there is one, and its first segment (`{ init, segment }`).
 * Addresses are resolved against `playlistUrl`; null when nothing is named.
 */
export function hlsFirstFetches(text, playlistUrl) {
  if (typeof text !== 'string' || !text.trimStart().startsWith('#EXTM3U')) return null
  const resolve = (uri) => {
    try {
      return new URL(uri, playlistUrl).href
    } catch {
      return null
    }
  }
  const lines = text.split(/\r?\n/).map((l) => l.trim())
  const firstUri = (from) => lines.slice(from).find((l) => l && !l.startsWith('#'))
  const variantAt = lines.findIndex((l) => l.startsWith('#EXT-X-STREAM-INF'))
  if (variantAt >= 0) {
    const uri = firstUri(variantAt + 1)
    return uri && resolve(uri) ? { variant: resolve(uri) } : null
  }
  const map = lines.find((l) => l.startsWith('#EXT-X-MAP:'))
  const mapUri = map && /URI="([^"]+)"/.exec(map)?.[1]
  const segment = firstUri(0)
  if (!segment || !resolve(segment)) return null
  return { init: mapUri ? resolve(mapUri) : null, segment: resolve(segment) }
}
