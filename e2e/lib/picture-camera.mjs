// A camera that shows the test face (e2e/fixtures/distance-face.jpg) at a
// chosen size on a 640 × 480 grey picture, for the real shell and Chromium
// alike: the page's camera requests get a canvas stream of that picture
// while a size is set, and the camera they had before otherwise.
//
//   import { PICTURE_CAMERA, FACE_JPEG } from './lib/picture-camera.mjs'
//
//   await shell.eval(`(${PICTURE_CAMERA})(arguments[0])`, FACE_JPEG)   // once per document
//   await shell.eval('window.__pictureCamera.scale = 1.7')             // the face 1.7 times its 240 px
//   await shell.eval('window.__pictureCamera.scale = null')            // the camera before it again
//
// The replacement sits on `MediaDevices.prototype`: WebKit forgets a
// property set on `navigator.mediaDevices` itself once that object's
// wrapper has been garbage-collected, and the page's requests then reach the
// engine's own camera again. Page wrappers installed after this one (a probe
// that records the streams) see the picture streams too.
import { readFileSync } from 'node:fs'

export const FACE_JPEG = readFileSync(new URL('../fixtures/distance-face.jpg', import.meta.url)).toString('base64')

export const PICTURE_CAMERA = (faceJpegBase64) => {
  if (window.__pictureCamera) return
  const camera = { scale: null }
  window.__pictureCamera = camera
  const bytes = Uint8Array.from(atob(faceJpegBase64), (c) => c.charCodeAt(0))
  const face = createImageBitmap(new Blob([bytes], { type: 'image/jpeg' }))
  const proto = MediaDevices.prototype
  const before = proto.getUserMedia
  proto.getUserMedia = async function (constraints) {
    if (!(camera.scale > 0)) return before.call(this, constraints)
    const picture = await face
    const canvas = document.createElement('canvas')
    canvas.width = 640
    canvas.height = 480
    const ctx = canvas.getContext('2d')
    const scale = camera.scale
    const draw = () => {
      ctx.fillStyle = '#808080'
      ctx.fillRect(0, 0, 640, 480)
      const side = 240 * scale
      ctx.drawImage(picture, (640 - side) / 2, (480 - side) / 2, side, side)
    }
    draw()
    const stream = canvas.captureStream(5)
    // new frames at the camera's 5 per second, until the stream's track ends
    const timer = setInterval(() => {
      if (stream.getTracks().every((t) => t.readyState === 'ended')) clearInterval(timer)
      else draw()
    }, 200)
    return stream
  }
}
