// Rules of the video player: the source kind, the player's options per device
// class, when an episode counts as started, swipes, and the failure reason.

export const START_TIMEOUT_MS = 15000
export const START_POLL_MS = 500
export const FULLSCREEN_DEBOUNCE_MS = 350
export const RESIZE_AFTER_FULLSCREEN_MS = 60
export const SWIPE_MIN_PX = 80
/** How often the time reached is remembered while a video plays. */
export const POSITION_EVERY_MS = 5000
/** A time to go on from this close to the end starts the episode again instead. */
export const RESUME_END_MARGIN_S = 3
export const START_TIMEOUT_REASON = '起播超时'
export const PLAY_FAILED_SPEECH = '哎呀，这一集播放不了，换一集或者再试一次吧！'

import { isHlsUrl } from '../../player/episodeRules.js'

export { isHlsUrl }

const HIDDEN_EVERYWHERE = [
  'miniprogress',
  'timesegments',
  'playnext',
  'playprev',
  'definition',
  'download',
  'screenshot',
  'rotate',
  'cssfullscreen',
  'pip',
  'miniscreen',
]
const HIDDEN_ON_PHONE = ['progresspreview', 'time', 'volume', 'playbackrate']

/** The player controls left out on a device class. */
export function hiddenControls(device) {
  return device === 'phone' ? [...HIDDEN_EVERYWHERE, ...HIDDEN_ON_PHONE] : [...HIDDEN_EVERYWHERE]
}

/**
 * The player's device class: "desktop" without a coarse primary pointer;
 * with one, "pad" when the window's smaller side is at least 600 px, else "phone".
 */
export function playerDeviceClass({ coarse, width, height }) {
  if (!coarse) return 'desktop'
  return Math.min(width, height) >= 600 ? 'pad' : 'phone'
}

/** The current window's player device class. */
export function currentPlayerDevice(win = window) {
  let coarse = false
  try {
    coarse = !!win.matchMedia?.('(pointer: coarse)').matches
  } catch {
    coarse = false
  }
  return playerDeviceClass({ coarse, width: win.innerWidth, height: win.innerHeight })
}

/** True when the media element is visibly playing: not paused, past 0 and with a frame to show. */
export function mediaIsPlaying(media) {
  return !!media && !media.paused && media.currentTime > 0 && media.readyState >= 2
}

/** "next", "prev" or null for a touch that travelled `dx` across and `dy` down (negative: up). */
export function swipeAction(dx, dy, { hasNext, hasPrev }) {
  if (Math.abs(dx) > SWIPE_MIN_PX) return null
  if (dy < -SWIPE_MIN_PX && hasNext) return 'next'
  if (dy > SWIPE_MIN_PX && hasPrev) return 'prev'
  return null
}

/** The family's distance settings as one key; a change restarts the distance guard. */
export function distanceSettingsKey(family) {
  if (!family) return ''
  return [family.screenDistanceEnabled, family.screenDistanceApp, family.screenDistancePad, family.screenDistancePc].join('-')
}

/** The reason text of a player error. */
export function errorReason(err) {
  return err?.errorMessage || err?.mediaError?.message || err?.message || 'unknown-error'
}

/**
 * How the source is played: "native" (the web view plays the HLS playlist
 * itself), "hls" (the HLS plugin), "mp4" (the MP4 streaming plugin),
 * "element" (a preloaded element) or "plain" (the player's own playback).
 * `plainMp4`: an MP4 file goes to the media element itself rather than through
 * the MP4 plugin (inside the desktop shell, where that starts sooner).
 */
export function sourceMode({ url, mediaEl, nativeHls, hlsSupported, plainMp4 = false }) {
  if (isHlsUrl(url)) {
    if (nativeHls) return 'native'
    return hlsSupported ? 'hls' : 'plain'
  }
  if (mediaEl) return 'element'
  return plainMp4 ? 'plain' : 'mp4'
}

/**
 * The player's options, without the plugins (the caller adds the plugin for
 * the mode). `onFullscreenButton` is the fullscreen button's switch callback.
 */
export function playerOptions({ el, url, poster, autoplay, controls, device, mode, mediaEl, onFullscreenButton }) {
  const options = {
    el,
    url,
    poster: poster || undefined,
    width: '100%',
    height: '100%',
    autoplay: mode === 'element' ? false : autoplay,
    playsinline: true,
    pip: false,
    miniprogress: false,
    cssFullscreen: false,
    controls: controls ? { autoHide: device === 'phone', initShow: true } : false,
    fullscreen: { switchCallback: onFullscreenButton },
    fitVideoSize: 'fixed',
    videoFillMode: 'contain',
    videoAttributes: { preload: 'auto' },
    ignores: hiddenControls(device),
  }
  if (mode === 'hls') options.hls = { retryCount: 2, retryDelay: 800, loadTimeout: 15000, preloadTime: 20 }
  if (mode === 'mp4') options.mp4plugin = { maxBufferLength: 30, minBufferLength: 5 }
  if (mode === 'element') options.mediaEl = mediaEl
  return options
}

/** Tells a native wrapper's `PavoliShell.setFullscreen` about the flag, when there is one. */
export function tellShellFullscreen(flag, win = window) {
  try {
    const shell = win.PavoliShell
    if (shell && typeof shell.setFullscreen === 'function') shell.setFullscreen(flag)
  } catch {
    // A wrapper without the method is the normal case.
  }
}
