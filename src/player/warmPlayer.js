// A whole video player for an episode, built ahead of the tap on the pages
// where a tap is likely (the collection page's start button, the home page's
// "continue watching"): building the player and starting its media pipeline
// (for HLS over media source extensions: loading, metadata, the first data)
// then happen while the child looks. An MP4 file plays in the player's own
// element. The video player adopts the player, or the handle's release()
// destroys it.
import Player from 'xgplayer'
import 'xgplayer/dist/index.min.css'
import { HlsPlugin } from 'xgplayer-hls'
import { serviceUrl } from '../api/transport.js'
import { WARM_HIDDEN_STYLE } from './warmHiddenStyle.js'
import { currentPlayerDevice, isHlsUrl, playerOptions } from '../pages/video/playerRules.js'

/** True when the web view plays HLS playlists itself. */
export function nativeHls() {
  try {
    return !!document.createElement('video').canPlayType('application/vnd.apple.mpegurl')
  } catch {
    return false
  }
}

/** True when the HLS plugin can play here (media source extensions). */
export function hlsSupported() {
  try {
    return !!HlsPlugin.isSupported()
  } catch {
    return false
  }
}

/** A poster path beginning with "/" is on the family service. */
export function posterUrl(poster) {
  return poster && poster.startsWith('/') ? serviceUrl(poster) : poster
}

/**
 * Builds a paused, muted, hidden player loading `url` with the options the
 * video player would give it on this device class. Null for HLS where the web
 * view plays it without the plugin or not at all, and when the player cannot
 * be built.
 * @returns {{player: object, box: HTMLElement, url: string, device: string, failed: boolean,
 *   setFullscreenHandler: (fn: Function) => void, show: () => void, release: () => void} | null}
 */
export function createWarmPlayer(url, poster = '') {
  const hls = isHlsUrl(url)
  if (hls && (nativeHls() || !hlsSupported())) return null
  const box = document.createElement('div')
  box.className = 'xg-video'
  box.setAttribute('aria-hidden', 'true')
  box.inert = true // its controls out of reach of the remote, Tab and assistive technology
  Object.assign(box.style, WARM_HIDDEN_STYLE)
  document.body.appendChild(box)
  let onFullscreen = () => {}
  const device = currentPlayerDevice()
  const options = playerOptions({
    el: box,
    url,
    poster: posterUrl(poster),
    autoplay: false,
    controls: true,
    device,
    mode: hls ? 'hls' : 'plain',
    onFullscreenButton: (...args) => onFullscreen(...args),
  })
  options.plugins = hls ? [HlsPlugin] : []
  let player
  try {
    player = new Player(options)
    Object.assign(box.style, WARM_HIDDEN_STYLE) // over the sizes the player set on its root
    if (player.media) player.media.muted = true
  } catch {
    box.remove()
    return null
  }
  let released = false
  let failed = false
  player.once('error', () => {
    failed = true
  })
  return {
    player,
    box,
    url,
    device,
    /** The player reported an error while warming (it is not adopted then). */
    get failed() {
      return failed || !!player.media?.error
    },
    setFullscreenHandler(fn) {
      onFullscreen = fn
    },
    /** Out of hiding, with sound: the caller has put the box in its place. */
    show() {
      for (const key of Object.keys(WARM_HIDDEN_STYLE)) box.style[key] = ''
      box.removeAttribute('aria-hidden')
      box.inert = false
      if (player.media) player.media.muted = false
    },
    release() {
      if (released) return
      released = true
      try {
        player.media?.pause()
        player.destroy()
      } catch {
        // ignored
      }
      box.remove()
    },
  }
}
