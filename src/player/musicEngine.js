// The music player's playback engine: xgplayer in audio mode (an <audio>
// element) with its own interface switched off; the view keeps its container
// as an invisible 1 × 1 px box.
import Player from 'xgplayer'
import 'xgplayer/dist/index.min.css'
import { mark } from '../platform/marks.js'

/**
 * @param {HTMLElement} el the container
 * @param {{id: number, resourceUrl: string}} track the first track
 * @param {boolean} autoplay start at once
 * @param {HTMLAudioElement|null} [mediaEl] an element already loading the track (the home page warms one)
 */
export function createMusicEngine(el, track, autoplay, mediaEl = null) {
  const player = new Player({
    el,
    url: track.resourceUrl,
    mediaType: 'audio',
    // The player would load an adopted element afresh to autoplay it; it is started below instead.
    autoplay: !!autoplay && !mediaEl,
    controls: false,
    width: '100%',
    height: '100%',
    ...(mediaEl ? { mediaEl } : {}),
  })
  mark('player')
  if (mediaEl && autoplay) {
    try {
      player.play()?.catch?.(() => {})
    } catch {
      // refused: the child presses play
    }
  }
  return player
}
