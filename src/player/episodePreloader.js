// Warms hidden, muted media elements for the episodes that are likely next
// (the next video, or on the home page the video to continue and the first
// album's song), so that the player can adopt one and start sooner. At most
// two are warm; a third replaces the oldest. An HLS episode has its playlist
// and first segment fetched instead: the player's plugin then finds them in
// the web view's cache (the service lets media be cached). Where a tap is
// likely (`player`), a video gets a whole paused player instead, which the
// video player adopts (HLS only where the web view needs the plugin).

import { hlsFirstFetches, isHlsUrl } from './episodeRules.js'
import { WARM_HIDDEN_STYLE } from './warmHiddenStyle.js'

export const PRELOAD_EXPIRY_MS = 180000
export const MAX_WARM = 2

// url -> { el, timer }, for HLS { abort }, or for a whole player
// { pending, player, el, abort, timer }; oldest first
const warmed = new Map()

const loadWarmer = () => import('./warmPlayer.js')

/**
 * Warms the episode's video or song; other media and a URL already warm are skipped.
 * @param {object} [options]
 * @param {typeof fetch} [options.fetchFn]
 * @param {boolean|(() => Promise<{createWarmPlayer: Function}>)} [options.player]
 *   build a whole player for a video (true: the player's own module)
 */
export function preloadEpisode(episode, { fetchFn = globalThis.fetch, player = false } = {}) {
  if (!episode || (episode.mediaType !== 'video' && episode.mediaType !== 'audio')) return
  const url = episode.resourceUrl
  if (!url) return
  if (warmed.has(url)) return
  while (warmed.size >= MAX_WARM) release(warmed.keys().next().value)
  const hls = isHlsUrl(url)
  // Without the player: the first pieces of HLS, or a bare element.
  const warmPieces = () => (hls ? { abort: warmHls(url, fetchFn) } : warmElement(url, episode.mediaType))
  if (player && episode.mediaType === 'video') {
    warmed.set(url, warmPlayer(url, episode.coverUrl || '', player === true ? loadWarmer : player, warmPieces))
  } else {
    warmed.set(url, warmPieces())
  }
}

function warmElement(url, mediaType) {
  const el = document.createElement(mediaType === 'audio' ? 'audio' : 'video')
  el.preload = 'auto'
  el.muted = true
  el.playsInline = true
  el.setAttribute('playsinline', '')
  el.setAttribute('aria-hidden', 'true')
  Object.assign(el.style, WARM_HIDDEN_STYLE)
  el.src = url
  document.body.appendChild(el)
  try {
    el.load()
  } catch {
    // Loading is best effort.
  }
  return { el, timer: setTimeout(() => release(url), PRELOAD_EXPIRY_MS) }
}

// The playlist (and a master playlist's first variant), then the
// initialisation section and the first segment, one after another. Returns
// the abort of what is still on its way; failures only end the warm-up.
function warmHls(url, fetchFn) {
  const controller = new AbortController()
  const get = async (address, asText) => {
    const res = await fetchFn(address, { signal: controller.signal })
    if (!res.ok) throw new Error(`HTTP ${res.status}`)
    return asText ? res.text() : res.arrayBuffer()
  }
  ;(async () => {
    let playlistUrl = url.replace(/#.*$/, '')
    let next = hlsFirstFetches(await get(playlistUrl, true), playlistUrl)
    if (next?.variant) {
      playlistUrl = next.variant
      next = hlsFirstFetches(await get(playlistUrl, true), playlistUrl)
    }
    if (!next || next.variant) return
    if (next.init) await get(next.init, false)
    await get(next.segment, false)
  })().catch(() => {})
  return () => controller.abort()
}

// The player module loads, then builds the player; where it builds none (HLS
// the web view plays without the plugin, a player that cannot be built) or
// the module fails, the pieces are warmed instead.
function warmPlayer(url, poster, load, warmPieces) {
  const entry = { pending: true, player: null, el: null, abort: null, timer: setTimeout(() => release(url), PRELOAD_EXPIRY_MS) }
  let cancelled = false
  entry.abort = () => {
    cancelled = true
  }
  const piecesInstead = () => {
    if (cancelled) return
    const pieces = warmPieces()
    clearTimeout(pieces.timer)
    entry.el = pieces.el ?? null
    entry.abort = pieces.abort ?? null
  }
  load()
    .then(({ createWarmPlayer }) => {
      entry.pending = false
      if (cancelled) return
      entry.player = createWarmPlayer(url, poster)
      if (!entry.player) piecesInstead()
    })
    .catch(() => {
      entry.pending = false
      piecesInstead()
    })
  return entry
}

/**
 * Hands over what was warmed for exactly `url`: the element, or the warmed
 * player's handle (`{player, box, release(), …}`); otherwise null. An
 * HLS warm-up's fetches of `url` are left to finish for the player that now
 * starts it; a player still being built is not.
 */
export function takePreloaded(url) {
  const entry = warmed.get(url)
  if (!entry) return null
  warmed.delete(url)
  clearTimeout(entry.timer)
  if (entry.player) return entry.player
  if (entry.pending) entry.abort?.()
  if (!entry.el) return null
  const { el } = entry
  el.removeAttribute('style')
  el.removeAttribute('aria-hidden')
  el.muted = false
  el.remove()
  return el
}

function release(url) {
  const entry = warmed.get(url)
  if (!entry) return
  warmed.delete(url)
  clearTimeout(entry.timer)
  entry.abort?.()
  releaseElement(entry.el ?? entry.player)
}

/** Discards the warmed elements (every one, or those of `urls`) and stops their downloads. */
export function releasePreload(urls = null) {
  for (const url of urls ?? [...warmed.keys()]) release(url)
}

/** Stops a handed-over element's (or warmed player's) download and playback when nothing uses it any more. */
export function releaseElement(el) {
  if (!el) return
  if (typeof el.release === 'function') {
    el.release()
    return
  }
  try {
    el.pause()
    el.removeAttribute('src')
    el.load()
  } catch {
    // Errors while unloading are ignored.
  }
  el.remove()
}
