// face-api.js's tiny face detector and 68-point tiny landmark model as the
// distance guard uses them, on the page's main thread, inside the detection
// worker, or in bench/accuracy: the wasm backend, the weights from /models,
// and one reading of the single best face (its box and its eye centres).

import { installWasmConcat } from './wasmConcat.js'

export const MODEL_PATH = '/models'
export const FACE_API_OPTIONS = Object.freeze({ inputSize: 224, scoreThreshold: 0.4 })

/**
 * Prepares an already imported face-api.js: the wasm backend (the default one
 * when wasm is unavailable) and the tiny face detector's weights.
 * @param {string} modelPath the folder of the weights and the wasm binaries, as a
 *   path of the page's origin (face-api.js reads only http(s) addresses or paths)
 * @returns {Promise<string>} the backend in use
 */
export async function prepareFaceApi(faceapi, modelPath = MODEL_PATH) {
  try {
    faceapi.tf.setWasmPaths(modelPath + '/')
    if (!(await faceapi.tf.setBackend('wasm'))) throw new Error('wasm backend unavailable')
    installWasmConcat(faceapi.tf)
  } catch (e) {
    console.info('[proximity] wasm backend unavailable, using the default one:', e?.message ?? e)
  }
  await faceapi.tf.ready()
  await faceapi.nets.tinyFaceDetector.loadFromUri(modelPath)
  await faceapi.nets.faceLandmark68TinyNet.loadFromUri(modelPath)
  return faceapi.tf.getBackend?.() ?? ''
}

const centre = (points) => {
  if (!points?.length) return null
  let x = 0
  let y = 0
  for (const p of points) {
    x += p.x
    y += p.y
  }
  return { x: x / points.length, y: y / points.length }
}

/**
 * The single best face in `input`: `{box: {x, y, width, height}, eyes: [left, right] | null}`
 * in the input's pixels, or null when there is none. The eyes are the centres of
 * the landmark model's six points around each eye; null when it gave none.
 */
export async function faceReading(faceapi, input) {
  const options = new faceapi.TinyFaceDetectorOptions({ ...FACE_API_OPTIONS })
  const face = await faceapi.detectSingleFace(input, options).withFaceLandmarks(true)
  const box = face?.detection?.box
  if (!box || !(box.height > 0)) return null
  const left = centre(face.landmarks?.getLeftEye?.())
  const right = centre(face.landmarks?.getRightEye?.())
  return {
    box: { x: box.x, y: box.y, width: box.width, height: box.height },
    eyes: left && right ? [left, right] : null,
  }
}
