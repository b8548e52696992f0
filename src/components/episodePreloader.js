// Warms one hidden, muted video element for the episode that is likely next,
// so that the video player can adopt it and start sooner.

import { isHlsUrl } from '../player/episodeRules.js'

export const PRELOAD_EXPIRY_MS = 180000

let warmed = null // { el, url, timer }

/** Warms the episode's video; HLS playlists, other media and a URL already warm are skipped. */
export function preloadEpisode(episode) {
  if (!episode || episode.mediaType !== 'video') return
  const url = episode.resourceUrl
  if (!url || isHlsUrl(url)) return
  if (warmed && warmed.url === url) return
  releasePreload()

  const el = document.createElement('video')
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
  warmed = { el, url, timer: setTimeout(releasePreload, PRELOAD_EXPIRY_MS) }
}

/** Hands over the warmed element if it holds exactly `url`; otherwise null. */
export function takePreloaded(url) {
  if (!warmed || warmed.url !== url) return null
  const { el, timer } = warmed
  clearTimeout(timer)
  warmed = null
  el.removeAttribute('style')
  el.removeAttribute('aria-hidden')
  el.muted = false
  el.remove()
  return el
}

/** Discards the warmed element and stops its download. */
export function releasePreload() {
  if (!warmed) return
  const { el, timer } = warmed
  clearTimeout(timer)
  warmed = null
  releaseElement(el)
}

/** Stops a handed-over element's download and playback when nothing uses it any more. */
export function releaseElement(el) {
  if (!el) return
  try {
    el.pause()
    el.removeAttribute('src')
    el.load()
  } catch {
    // Errors while unloading are ignored.
  }
  el.remove()
}
