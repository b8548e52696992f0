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
 */
export function createMusicEngine(el, track, autoplay) {
  mark('player')
  return new Player({
    el,
    url: track.resourceUrl,
    mediaType: 'audio',
    autoplay: !!autoplay,
    controls: false,
    width: '100%',
    height: '100%',
  })
}
