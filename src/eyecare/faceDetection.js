// face-api.js's tiny face detector as the distance guard uses it, on the
// page's main thread or inside the detection worker: the wasm backend, the
// weights from /models, and the height of the single best face.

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
  return faceapi.tf.getBackend?.() ?? ''
}

/** The height in pixels of the single best face in `input`, 0 when there is none. */
export async function faceHeightPx(faceapi, input) {
  const options = new faceapi.TinyFaceDetectorOptions({ ...FACE_API_OPTIONS })
  const face = await faceapi.detectSingleFace(input, options)
  return face?.box?.height || 0
}
