// The distance guard's detection worker: face-api.js's tiny face detector on
// the wasm backend with the 68-point tiny landmark model, off the page's
// main thread. Messages:
//   in:  {type: 'init', modelPath}            out: {type: 'ready', backend} | {type: 'failed', message}
//   in:  {type: 'detect', id, frame, width, height}  (frame: an ImageBitmap or VideoFrame, transferred)
//   out: {type: 'result', id, reading, height, prepMs, detectMs}  the face in a width × height picture
//        (`faceReading`: box and eye centres; null for none), its box height (0 for none), and the
//        time spent getting the picture's pixels and in the detector (for bench/guard)
import * as faceapi from '@vladmandic/face-api'
import { faceReading, prepareFaceApi } from './faceDetection.js'

let ready = null
let canvas = null

// face-api.js looks for a browser's document; a worker has none, so it is
// given the worker's own canvas and fetch.
function workerEnv() {
  const unavailable = () => {
    throw new Error('not available in a worker')
  }
  return {
    Canvas: OffscreenCanvas,
    CanvasRenderingContext2D: globalThis.OffscreenCanvasRenderingContext2D,
    Image: class {},
    ImageData,
    Video: class {},
    createCanvasElement: () => new OffscreenCanvas(1, 1),
    createImageElement: unavailable,
    createVideoElement: unavailable,
    fetch: (...args) => fetch(...args),
    readFile: unavailable,
  }
}

async function init(modelPath) {
  faceapi.env.setEnv(workerEnv())
  return prepareFaceApi(faceapi, modelPath)
}

async function detect({ frame, width, height }, timing) {
  try {
    const t0 = performance.now()
    canvas ??= new OffscreenCanvas(width, height)
    canvas.width = width
    canvas.height = height
    const ctx = canvas.getContext('2d', { willReadFrequently: true })
    ctx.drawImage(frame, 0, 0, width, height)
    const pixels = faceapi.tf.browser.fromPixels(ctx.getImageData(0, 0, width, height))
    const t1 = performance.now()
    timing.prepMs = t1 - t0
    try {
      return await faceReading(faceapi, pixels)
    } finally {
      pixels.dispose()
      timing.detectMs = performance.now() - t1
    }
  } catch {
    return null
  } finally {
    frame?.close?.()
  }
}

self.onmessage = async ({ data }) => {
  if (data?.type === 'init') {
    ready ??= init(data.modelPath)
    try {
      self.postMessage({ type: 'ready', backend: await ready })
    } catch (e) {
      ready = null
      self.postMessage({ type: 'failed', message: String(e?.message ?? e) })
    }
  } else if (data?.type === 'detect') {
    let reading = null
    const timing = {}
    if (ready) reading = await ready.then(() => detect(data, timing), () => null)
    else data.frame?.close?.()
    self.postMessage({ type: 'result', id: data.id, reading, height: reading?.box?.height || 0, ...timing })
  }
}
