// Warms hidden, muted media elements for the episodes that are likely next
// (the next video, or on the home page the video to continue and the first
// album's song), so that the player can adopt one and start sooner. At most
// two are warm; a third replaces the oldest. An HLS episode has its playlist
// and first segment fetched instead: the player's plugin then finds them in
// the web view's cache (the service lets media be cached). Where a tap is
// likely (`hlsPlayer`), an HLS episode that needs the player's plugin gets a
// whole paused player instead, which the video player adopts.

import { hlsFirstFetches, isHlsUrl } from '../player/episodeRules.js'

export const PRELOAD_EXPIRY_MS = 180000
export const MAX_WARM = 2

// url -> { el, timer } or, for HLS, { abort }; oldest first
const warmed = new Map()

const loadHlsWarmer = () => import('../player/hlsWarmPlayer.js')

/**
 * Warms the episode's video or song; other media and a URL already warm are skipped.
 * @param {object} [options]
 * @param {typeof fetch} [options.fetchFn]
 * @param {boolean|(() => Promise<{createWarmHlsPlayer: Function}>)} [options.hlsPlayer]
 *   build a whole player for an HLS episode (true: the player's own module)
 */
export function preloadEpisode(episode, { fetchFn = globalThis.fetch, hlsPlayer = false } = {}) {
  if (!episode || (episode.mediaType !== 'video' && episode.mediaType !== 'audio')) return
  const url = episode.resourceUrl
  if (!url) return
  if (warmed.has(url)) return
  while (warmed.size >= MAX_WARM) release(warmed.keys().next().value)
  if (isHlsUrl(url)) {
    if (hlsPlayer && episode.mediaType === 'video') {
      warmed.set(url, warmHlsPlayer(url, episode.coverUrl || '', hlsPlayer === true ? loadHlsWarmer : hlsPlayer, fetchFn))
    } else {
      warmed.set(url, { abort: warmHls(url, fetchFn) })
    }
    return
  }

  const el = document.createElement(episode.mediaType === 'audio' ? 'audio' : 'video')
  el.preload = 'auto'
  el.muted = true
  el.playsInline = true
  el.setAttribute('playsinline', '')
  el.setAttribute('aria-hidden', 'true')
  Object.assign(el.style, {
    position: 'fixed',
    left: '-9999px',
    top: '0',
    width: '2px',
    height: '2px',
    opacity: '0',
    pointerEvents: 'none',
  })
  el.src = url
  document.body.appendChild(el)
  try {
    el.load()
  } catch {
    // Loading is best effort.
  }
  warmed.set(url, { el, timer: setTimeout(() => release(url), PRELOAD_EXPIRY_MS) })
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

// The player module loads, then builds the player; where the web view plays
// HLS without the plugin (or the player cannot be built) the first fetches
// are made instead.
function warmHlsPlayer(url, poster, load, fetchFn) {
  const entry = { pending: true, player: null, abort: null, timer: setTimeout(() => release(url), PRELOAD_EXPIRY_MS) }
  let cancelled = false
  entry.abort = () => {
    cancelled = true
  }
  const fetchInstead = () => {
    if (!cancelled) entry.abort = warmHls(url, fetchFn)
  }
  load()
    .then(({ createWarmHlsPlayer }) => {
      entry.pending = false
      if (cancelled) return
      entry.player = createWarmHlsPlayer(url, poster)
      if (!entry.player) fetchInstead()
    })
    .catch(() => {
      entry.pending = false
      fetchInstead()
    })
  return entry
}

/**
 * Hands over what was warmed for exactly `url`: the element, or for HLS the
 * warmed player's handle (`{player, box, release(), …}`); otherwise null. An
 * HLS warm-up's fetches of `url` are left to finish for the player that now
 * starts it; a player still being built is not.
 */
export function takePreloaded(url) {
  const entry = warmed.get(url)
  if (!entry) return null
  warmed.delete(url)
  clearTimeout(entry.timer)
  if (entry.player) return entry.player
  if (entry.pending) entry.abort()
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
