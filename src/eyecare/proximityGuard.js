// The camera distance guard of one play session: opens the front camera,
// reads a 320 × 240 frame every 1.2 s, measures the face with the web view's
// built-in face detector or face-api.js's tiny face detector and landmark
// model (in a worker where the engine allows it), estimates the distance with
// this device's calibration (distanceEstimate.js, calibration.js), and tells
// the session when the child stays too close. It also takes the snapshots.
//
// The camera is always let go in one order: the video element gives up the
// stream (pause, no source, load) before any track ends. WebKitGTK's web
// process can deadlock when a track ends while a video element still plays
// it and the page's main thread has been busy since the last camera frame.
import {
  CANVAS_HEIGHT,
  CANVAS_WIDTH,
  DETECT_INTERVAL_MS,
  ESTIMATE_LOG_MS,
  JPEG_QUALITY,
  SNAPSHOT_MAX_WIDTH,
  closenessStep,
  freshCloseness,
  snapshotSize,
} from './proximityRules.js'
import { MODEL_PATH, faceReading, prepareFaceApi } from './faceDetection.js'
import { loadFaceWorker } from './faceWorkerClient.js'
import { estimateDistance } from './distanceEstimate.js'
import { loadCalibration } from './calibration.js'


let faceApiLoading = null

/** face-api.js with the wasm backend and the tiny face detector weights, loaded once per page (main-thread path). */
export function loadFaceApi() {
  faceApiLoading ??= (async () => {
    const faceapi = await import('@vladmandic/face-api')
    await prepareFaceApi(faceapi, MODEL_PATH)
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
    loadFaceWorker,
    grabFrame: (video) => globalThis.createImageBitmap(video),
    page: () => globalThis.window ?? null,
    now: () => Date.now(),
    calibration: () => loadCalibration()?.scale ?? null,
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
    this.worker = null
    this.timer = null
    this.running = false
    this.thresholdCm = 0
    this.cb = null
    this.closeness = freshCloseness()
    this.lastEstimated = 0
    this.lastLogAt = 0
    this.reading = false
    this.scale = null
    // Readings and captures take turns on the camera frame and the canvas.
    this.turn = Promise.resolve()
    this.forget = null
    // Raised by every start and stop: a start overtaken by a stop gives back
    // what it opened, and a reading or capture that finishes after a stop or
    // a restart is discarded.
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
      console.warn('[proximity] 摄像头不可用，距离守护已停用：', e?.name || e?.message || e)
      return false
    }
    if (generation !== this.generation) {
      // no video element has seen this stream
      stopTracks(stream)
      return false
    }
    this.stream = stream
    this.watch(stream, generation)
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

    const ready = await this.initDetector(generation)
    if (generation !== this.generation) return false
    if (!ready) {
      this.release()
      return false
    }
    this.thresholdCm = Number(thresholdCm)
    this.scale = this.env.calibration()
    this.cb = callbacks ?? null
    this.closeness = freshCloseness()
    this.running = true
    this.timer = setInterval(() => this.detectOnce(), DETECT_INTERVAL_MS)
    console.info(
      '[proximity] 距离守护已启动：阈值 ' + this.thresholdCm + 'cm，检测器 ' + (this.detector ? 'FaceDetector' : 'face-api'),
    )
    return true
  }

  /**
   * A camera track that ends by itself (unplugged, taken by another program)
   * stops the guard at once; leaving the page stops it too. Both are undone
   * by `release`.
   */
  watch(stream, generation) {
    const onEnded = (event) => {
      if (generation !== this.generation) return
      console.warn('[proximity] 摄像头画面已中断，距离守护已停止：', event?.target?.label || 'the camera track ended')
      this.generation += 1
      this.release()
    }
    const onPageHide = () => {
      if (generation !== this.generation) return
      this.generation += 1
      this.release()
    }
    let tracks = []
    try {
      tracks = stream.getTracks()
    } catch {
      // a stream without tracks has nothing to watch
    }
    for (const t of tracks) t.addEventListener?.('ended', onEnded)
    const page = this.env.page()
    page?.addEventListener?.('pagehide', onPageHide)
    this.forget = () => {
      for (const t of tracks) t.removeEventListener?.('ended', onEnded)
      page?.removeEventListener?.('pagehide', onPageHide)
    }
  }

  async initDetector(generation) {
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
    // face-api.js: in the detection worker where the engine has what it
    // needs, else on the page's main thread
    let workerProblem
    try {
      const { client, backend } = await this.env.loadFaceWorker()
      if (generation !== this.generation) return false
      this.worker = client
      console.info('[proximity] 人脸检测在 Worker 中运行（' + backend + '）')
      return true
    } catch (e) {
      workerProblem = e?.message ?? String(e)
    }
    try {
      this.faceapi = await this.env.loadFaceApi()
      console.info('[proximity] 人脸检测在主线程运行（' + workerProblem + '）')
      return true
    } catch (e) {
      console.warn('[proximity] face detector init failed', e)
      return false
    }
  }

  /** Runs `job` once the reading or capture before it has finished with the frame and the canvas. */
  takeTurn(job) {
    const run = this.turn.then(job)
    this.turn = run.then(
      () => {},
      () => {},
    )
    return run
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

  /** The face in the current frame (`NO_FACE` when none), or null when there is no frame. */
  async measure() {
    const video = this.video
    if (!video || !this.canvas || !(video.readyState >= 2)) return null
    if (this.worker) {
      let frame
      try {
        frame = await this.env.grabFrame(video)
      } catch {
        return null
      }
      try {
        return (await this.worker.detect(frame, CANVAS_WIDTH, CANVAS_HEIGHT)) ?? NO_FACE
      } catch {
        return NO_FACE
      }
    }
    if (!this.drawFrame()) return null
    return this.detectFace()
  }

  /** The face in the detection canvas, main-thread detectors; `NO_FACE` when there is none. */
  async detectFace() {
    try {
      if (this.detector) return builtinReading((await this.detector.detect(this.canvas))?.[0])
      if (this.faceapi) return (await faceReading(this.faceapi, this.canvas)) ?? NO_FACE
    } catch {
      // counts as no face
    }
    return NO_FACE
  }

  /** The rounded distance of the face in `reading` with this device's calibration, null for no face. */
  estimateCm(reading) {
    const estimate = estimateDistance(reading, this.scale, this.canvas?.width || CANVAS_WIDTH)
    return estimate ? Math.round(estimate.cm) : null
  }

  /** One reading of the current frame for calibration: the face (`NO_FACE` when none), or null without a frame. */
  async readOnce() {
    if (!this.running) return null
    return this.takeTurn(() => (this.running ? this.measure() : null)).catch(() => null)
  }

  async detectOnce() {
    // A reading still waiting for the detector is not overtaken by the next one.
    if (!this.running || this.reading) return
    const generation = this.generation
    this.reading = true
    let face
    try {
      face = await this.takeTurn(() => this.measure())
    } catch {
      face = null
    } finally {
      if (generation === this.generation) this.reading = false
    }
    if (generation !== this.generation || !this.running || !face) return
    const now = this.env.now()
    const cm = this.estimateCm(face)
    if (cm !== null) {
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
    if (!this.running) return null
    const generation = this.generation
    const current = () => generation === this.generation && this.running
    return this.takeTurn(async () => {
      if (!current()) return null
      const face = await this.measure()
      if (!current() || !face) return null
      const distanceCm = this.estimateCm(face)
      if (distanceCm === null) {
        console.info('[proximity] 抓拍跳过：当前画面没有检测到人脸')
        return null
      }
      const video = this.video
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
      return blob && current() ? { blob, distanceCm } : null
    }).catch(() => null)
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
    this.forget?.()
    this.forget = null
    const { video, stream } = this
    this.video = null
    this.stream = null
    // The video lets go of the stream first, then the tracks end.
    if (video) detachVideo(video)
    if (stream) stopTracks(stream)
    this.canvas = null
    this.detector = null
    this.worker = null
    this.scale = null
    this.cb = null
    this.reading = false
    this.turn = Promise.resolve()
  }
}

/** A reading without a face. */
export const NO_FACE = Object.freeze({ box: null, eyes: null })

/** The web view's built-in detector's face as a reading: its box, and its eyes when it gives them. */
function builtinReading(face) {
  const box = face?.boundingBox
  if (!(box?.height > 0)) return NO_FACE
  const eyes = (face.landmarks ?? []).filter((l) => l?.type === 'eye').map((l) => {
    const points = l.locations ?? []
    return points.length ? { x: points.reduce((a, p) => a + p.x, 0) / points.length, y: points.reduce((a, p) => a + p.y, 0) / points.length } : null
  })
  return {
    box: { x: box.x, y: box.y, width: box.width, height: box.height },
    eyes: eyes.length === 2 && eyes.every(Boolean) ? eyes : null,
  }
}

/** The element stops showing the stream: paused, without a source, reloaded empty. */
export function detachVideo(video) {
  for (const step of [() => video.pause?.(), () => (video.srcObject = null), () => video.load?.()]) {
    try {
      step()
    } catch {
      // every step is tried
    }
  }
}

function stopTracks(stream) {
  try {
    for (const track of stream.getTracks()) track.stop()
  } catch {
    // ignored
  }
}
