// Chromium's fake camera showing a real face (e2e/fixtures/distance-face.jpg,
// a 240 × 240 crop of scikit-image's public-domain astronaut photograph), and
// the page-side probes of the distance guard's tests.
//
//   import { cameraVideo, fakeCameraArgs, RECORD_CAMERA, LIVE_TRACKS, PRESS_REMOTE_PLAY } from './lib/face-camera.mjs'
//
//   cameraVideo(dir, kind)    -> a 640 × 480 .y4m file in dir: 'close' (the face fills the picture),
//                                {scale: s} (the photo s times its size, centred on grey) or
//                                'faceless' (a test pattern)
//   fakeCameraArgs(file)      -> Chromium flags for a camera that shows the file
//   RECORD_CAMERA             -> init script: seeds local storage from its argument's `storage` once,
//                                records every camera stream (window.__cameraStreams) and the
//                                "[proximity]" / "[snapshot]" console lines (window.__guardLogs)
//   LIVE_TRACKS               -> page function: the number of live camera tracks
//   PRESS_REMOTE_PLAY         -> page function: the remote's play/pause and OK keys, as the native
//                                wrapper injects them, with nothing focused
import { execFile } from 'node:child_process'
import { join } from 'node:path'
import { promisify } from 'node:util'

const run = promisify(execFile)
export const FACE_PHOTO = new URL('../fixtures/distance-face.jpg', import.meta.url).pathname

export async function cameraVideo(dir, kind) {
  const name = typeof kind === 'string' ? kind : `face-${kind.scale}`
  const file = join(dir, name + '.y4m')
  const out = ['-pix_fmt', 'yuv420p', '-r', '5', '-frames:v', '5', file]
  if (kind === 'faceless') {
    await run('ffmpeg', ['-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc=size=640x480:rate=5', ...out])
  } else if (kind === 'close') {
    // cropped to 4:3 so that the face fills the picture
    await run('ffmpeg', ['-loglevel', 'error', '-y', '-loop', '1', '-i', FACE_PHOTO, '-vf', 'crop=240:180:0:20,scale=640:480', ...out])
  } else {
    const side = Math.round(240 * kind.scale)
    const vf = `scale=${side}:${side},pad=w='max(iw,640)':h='max(ih,480)':x=-1:y=-1:color=gray,crop=640:480`
    await run('ffmpeg', ['-loglevel', 'error', '-y', '-loop', '1', '-i', FACE_PHOTO, '-vf', vf, ...out])
  }
  return file
}

export const fakeCameraArgs = (file) => [
  '--use-fake-device-for-media-stream',
  '--use-fake-ui-for-media-stream',
  `--use-file-for-fake-video-capture=${file}`,
]

export const RECORD_CAMERA = (s) => {
  if (!sessionStorage.getItem('seeded')) {
    sessionStorage.setItem('seeded', '1')
    for (const [k, v] of Object.entries(s.storage)) localStorage.setItem(k, v)
  }
  window.__cameraStreams = []
  window.__guardLogs = []
  for (const level of ['info', 'warn']) {
    const original = console[level].bind(console)
    console[level] = (...args) => {
      if (/^\[(proximity|snapshot)\]/.test(String(args[0]))) window.__guardLogs.push(args.map(String).join(' '))
      original(...args)
    }
  }
  const original = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices)
  navigator.mediaDevices.getUserMedia = async (constraints) => {
    const stream = await original(constraints)
    window.__cameraStreams.push(stream)
    return stream
  }
}

export const LIVE_TRACKS = () =>
  window.__cameraStreams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').length

export const PRESS_REMOTE_PLAY = () => {
  for (const [key, code] of [['MediaPlayPause', 179], ['Enter', 13]]) {
    document.activeElement?.blur?.()
    window.__pavoliRemoteKey('keydown', key, code)
    window.__pavoliRemoteKey('keyup', key, code)
  }
}
