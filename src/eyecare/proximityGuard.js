// The camera distance guard of one play session: opens the front camera,
// reads a 320 × 240 frame every 1.2 s, measures the face with the web view's
// built-in face detector or face-api.js's tiny face detector, and tells the
// session when the child stays too close. It also takes the snapshots.
import {
  CANVAS_HEIGHT,
  CANVAS_WIDTH,
  DETECT_INTERVAL_MS,
  ESTIMATE_LOG_MS,
  JPEG_QUALITY,
  SNAPSHOT_MAX_WIDTH,
  closenessStep,
  estimateCm,
  freshCloseness,
  snapshotSize,
} from './proximityRules.js'

export const MODEL_PATH = '/models'

let faceApiLoading = null

/** face-api.js with the wasm backend and the tiny face detector weights, loaded once per page. */
export function loadFaceApi() {
  faceApiLoading ??= (async () => {
    const faceapi = await import('@vladmandic/face-api')
    try {
      faceapi.tf.setWasmPaths(MODEL_PATH + '/')
      if (!(await faceapi.tf.setBackend('wasm'))) throw new Error('wasm backend unavailable')
    } catch (e) {
      console.info('[proximity] wasm backend unavailable, using the default one:', e?.message ?? e)
    }
    await faceapi.tf.ready()
    await faceapi.nets.tinyFaceDetector.loadFromUri(MODEL_PATH)
    return faceapi
  })()
  faceApiLoading.catch(() => {
    faceApiLoading = null
  })
  return faceApiLoading
}

function browserEnv() {
  return {
    isSecureContext: () => globalThis.isSecureContext !== false,
    origin: () => globalThis.location?.origin ?? '',
    mediaDevices: () => globalThis.navigator?.mediaDevices,
    FaceDetector: () => globalThis.FaceDetector,
    createElement: (tag) => document.createElement(tag),
    loadFaceApi,
    now: () => Date.now(),
  }
}

/**
 * @param {Partial<ReturnType<typeof browserEnv>>} [env] the page's facilities, replaceable in tests
 */
export class ProximityGuard {
  constructor(env = {}) {
    this.env = { ...browserEnv(), ...env }
    this.stream = null
    this.video = null
    this.canvas = null
    this.detector = null
    this.faceapi = null
    this.timer = null
    this.running = false
    this.thresholdCm = 0
    this.cb = null
    this.closeness = freshCloseness()
    this.lastEstimated = 0
    this.lastLogAt = 0
    this.busy = false
    // Raised by every start and stop, so that a start overtaken by a stop
    // while it waits for the camera or the detector gives everything back.
    this.generation = 0
  }

  isRunning() {
    return this.running
  }

  resetAfterPause() {
    this.closeness = freshCloseness()
  }

  /** @returns {Promise<boolean>} whether the guard runs */
  async start(thresholdCm, callbacks) {
    if (this.running) await this.stop()
    const generation = ++this.generation
    // whatever an overtaken start had opened so far is given back
    this.release()
    if (!(Number(thresholdCm) > 0)) return false
    const { env } = this
    if (!env.isSecureContext()) {
      console.warn('[proximity] 非安全上下文，浏览器不开放摄像头，距离守护不可用:', env.origin())
      return false
    }
    const devices = env.mediaDevices()
    if (typeof devices?.getUserMedia !== 'function') {
      console.warn('[proximity] 当前 WebView 不支持 getUserMedia，距离守护不可用')
      return false
    }
    let stream
    try {
      stream = await devices.getUserMedia({
        video: { facingMode: 'user', width: { ideal: 640 }, height: { ideal: 480 } },
        audio: false,
      })
    } catch (e) {
      console.warn(
        '[proximity] 摄像头不可用，距离守护已停用：',
        e?.name || e?.message || e,
        '（Android 需在清单声明 CAMERA 并由用户授权）',
      )
      return false
    }
    if (generation !== this.generation) {
      stopTracks(stream)
      return false
    }
    this.stream = stream
    const video = env.createElement('video')
    video.muted = true
    video.playsInline = true
    video.setAttribute?.('playsinline', '')
    video.srcObject = stream
    this.video = video
    try {
      const played = video.play()
      if (played && typeof played.catch === 'function') played.catch(() => {})
    } catch {
      // a refused start is ignored
    }
    const canvas = env.createElement('canvas')
    canvas.width = CANVAS_WIDTH
    canvas.height = CANVAS_HEIGHT
    this.canvas = canvas

    const ready = await this.initDetector()
    if (generation !== this.generation) return false
    if (!ready) {
      this.release()
      return false
    }
    this.thresholdCm = Number(thresholdCm)
    this.cb = callbacks ?? null
    this.closeness = freshCloseness()
    this.running = true
    this.timer = setInterval(() => this.detectOnce(), DETECT_INTERVAL_MS)
    console.info(
      '[proximity] 距离守护已启动：阈值 ' + this.thresholdCm + 'cm，检测器 ' + (this.detector ? 'FaceDetector' : 'face-api'),
    )
    return true
  }

  async initDetector() {
    const Builtin = this.env.FaceDetector()
    if (typeof Builtin === 'function') {
      const options = { maxDetectedFaces: 1, fastMode: true }
      try {
        const detector = new Builtin(options)
        await detector.detect(this.canvas)
        this.detector = detector
        return true
      } catch (e) {
        if (e?.name !== 'NotSupportedError') {
          try {
            this.detector = new Builtin(options)
            return true
          } catch {
            // falls through to face-api.js
          }
        }
      }
    }
    try {
      this.faceapi = await this.env.loadFaceApi()
      return true
    } catch (e) {
      console.warn('[proximity] face detector init failed', e)
      return false
    }
  }

  /** Draws the current camera frame onto the detection canvas; false when it cannot. */
  drawFrame() {
    if (!this.video || !this.canvas || !(this.video.readyState >= 2)) return false
    try {
      this.canvas.getContext('2d').drawImage(this.video, 0, 0, this.canvas.width, this.canvas.height)
      return true
    } catch {
      return false
    }
  }

  /** The face's height in canvas pixels, 0 when there is none. */
  async detectFaceHeightPx() {
    try {
      if (this.detector) {
        const faces = await this.detector.detect(this.canvas)
        return faces?.[0]?.boundingBox?.height || 0
      }
      if (this.faceapi) {
        const options = new this.faceapi.TinyFaceDetectorOptions({ inputSize: 224, scoreThreshold: 0.4 })
        const face = await this.faceapi.detectSingleFace(this.canvas, options)
        return face?.box?.height || 0
      }
    } catch {
      // counts as no face
    }
    return 0
  }

  estimateCm(heightPx) {
    return estimateCm(heightPx, this.canvas?.width || CANVAS_WIDTH)
  }

  async detectOnce() {
    // A reading still waiting for the detector is not overtaken by the next one.
    if (!this.running || this.busy || !this.drawFrame()) return
    this.busy = true
    let height
    try {
      height = await this.detectFaceHeightPx()
    } finally {
      this.busy = false
    }
    if (!this.running) return
    const now = this.env.now()
    let cm = null
    if (height > 0) {
      cm = Math.round(this.estimateCm(height))
      this.lastEstimated = cm
      if (now - this.lastLogAt > ESTIMATE_LOG_MS) {
        this.lastLogAt = now
        console.info('[proximity] 估算距离 ' + cm + 'cm（阈值 ' + this.thresholdCm + 'cm）')
      }
    }
    for (const [name, ...args] of closenessStep(this.closeness, cm, this.thresholdCm, now)) {
      const cb = this.cb
      try {
        if (name === 'remind') cb?.onRemind?.(...args)
        else if (name === 'giveUp') cb?.onGiveUp?.(...args)
        else cb?.onRecovered?.()
      } catch (e) {
        console.warn('[proximity] callback failed', e)
      }
    }
  }

  /** @returns {Promise<{blob: Blob, distanceCm: number}|null>} a JPEG of the camera's view */
  async capture(maxWidth = SNAPSHOT_MAX_WIDTH) {
    if (!this.running || !this.drawFrame()) return null
    const height = await this.detectFaceHeightPx()
    if (!(height > 0)) {
      console.info('[proximity] 抓拍跳过：当前画面没有检测到人脸')
      return null
    }
    const distanceCm = Math.round(this.estimateCm(height))
    const video = this.video
    if (!video) return null
    const size = snapshotSize(video.videoWidth, video.videoHeight, maxWidth)
    const canvas = this.env.createElement('canvas')
    canvas.width = size.width
    canvas.height = size.height
    try {
      canvas.getContext('2d').drawImage(video, 0, 0, size.width, size.height)
    } catch {
      return null
    }
    const blob = await new Promise((resolve) => {
      try {
        canvas.toBlob((b) => resolve(b || null), 'image/jpeg', JPEG_QUALITY)
      } catch {
        resolve(null)
      }
    })
    return blob ? { blob, distanceCm } : null
  }

  /** Releases the camera, the timer and the detector; face-api.js stays loaded. */
  async stop() {
    this.generation += 1
    this.release()
  }

  release() {
    this.running = false
    clearInterval(this.timer)
    this.timer = null
    if (this.stream) stopTracks(this.stream)
    this.stream = null
    if (this.video) {
      try {
        this.video.pause?.()
        this.video.srcObject = null
      } catch {
        // ignored
      }
    }
    this.video = null
    this.canvas = null
    this.detector = null
    this.cb = null
    this.busy = false
  }
}

function stopTracks(stream) {
  try {
    for (const track of stream.getTracks()) track.stop()
  } catch {
    // ignored
  }
}
