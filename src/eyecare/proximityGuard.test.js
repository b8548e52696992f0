import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { ProximityGuard } from './proximityGuard.js'

// The camera, the elements and the detectors are fakes: a unit test has no
// camera. The real ones run in the end-to-end tests. `order` records, in
// turn, what the video element and the tracks were told.
function fakeTrack(order = []) {
  const track = new EventTarget()
  track.label = 'Mock video device'
  track.stop = vi.fn(() => order.push('track.stop'))
  return track
}

function fakeCamera({ width = 640, height = 480, refuse, order = [] } = {}) {
  const tracks = [fakeTrack(order)]
  const stream = { getTracks: () => tracks }
  const getUserMedia = vi.fn(async () => {
    if (refuse) throw refuse
    return stream
  })
  return { tracks, stream, getUserMedia, width, height, order }
}

// A calibrated device whose box scale is a 20-cm face seen by a 65° camera
// (f = 251.2 px on the 320-px canvas: a box 100 px high is 50 cm away), and
// whose eye scale puts eyes 40 px apart at 50 cm.
const DEVICE = { eyeK: 2000, boxK: 20 * (160 / Math.tan((32.5 * Math.PI) / 180)) }

function makeEnv({ camera = fakeCamera(), FaceDetector, loadFaceApi, loadFaceWorker, now, calibration = () => DEVICE } = {}) {
  const canvases = []
  const videos = []
  const draws = []
  const page = new EventTarget()
  const { order } = camera
  const env = {
    isSecureContext: () => true,
    origin: () => 'http://127.0.0.1',
    mediaDevices: () => ({ getUserMedia: camera.getUserMedia }),
    FaceDetector: () => FaceDetector,
    loadFaceApi: loadFaceApi ?? vi.fn(async () => Promise.reject(new Error('no model'))),
    loadFaceWorker: loadFaceWorker ?? (async () => Promise.reject(new Error('no Worker'))),
    grabFrame: vi.fn(async () => ({ frame: draws.length, close: vi.fn() })),
    page: () => page,
    now: now ?? (() => Date.now()),
    calibration,
    createElement(tag) {
      if (tag === 'video') {
        const v = {
          readyState: 4,
          videoWidth: camera.width,
          videoHeight: camera.height,
          play: vi.fn(async () => {}),
          pause: vi.fn(() => order.push('video.pause')),
          load: vi.fn(() => order.push('video.load')),
          setAttribute: vi.fn(),
          _src: null,
          get srcObject() {
            return this._src
          },
          set srcObject(s) {
            if (!s) order.push('video.srcObject=null')
            this._src = s
          },
        }
        videos.push(v)
        return v
      }
      const c = {
        width: 0,
        height: 0,
        getContext: () => ({ drawImage: () => draws.push(c) }),
        toBlob: vi.fn((cb, type, quality) => cb({ type, quality, width: c.width, height: c.height })),
      }
      canvases.push(c)
      return c
    },
  }
  return { env, camera, canvases, videos, draws, page }
}

// A built-in detector that sees a face `face.height` px high (0: none).
function detectorSeeing(face, { trial } = {}) {
  return class {
    constructor(options) {
      this.options = options
      this.trialDone = false
    }
    async detect() {
      if (!this.trialDone && trial) {
        this.trialDone = true
        throw trial
      }
      this.trialDone = true
      return face.height ? [{ boundingBox: { height: face.height } }] : []
    }
  }
}

const named = (name) => Object.assign(new Error(name), { name })

beforeEach(() => {
  vi.useFakeTimers()
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
})

describe('starting the guard', () => {
  it.each([0, -5, undefined])('threshold %s does not open the camera', async (t) => {
    const { env, camera } = makeEnv()
    expect(await new ProximityGuard(env).start(t, {})).toBe(false)
    expect(camera.getUserMedia).not.toHaveBeenCalled()
  })

  it.each([
    ['an insecure page', { isSecureContext: () => false }, '[proximity] 非安全上下文，浏览器不开放摄像头，距离守护不可用:'],
    ['no media capture', { mediaDevices: () => undefined }, '[proximity] 当前 WebView 不支持 getUserMedia，距离守护不可用'],
  ])('%s: false with a warning', async (_, override, warning) => {
    const { env, camera } = makeEnv()
    const guard = new ProximityGuard({ ...env, ...override })
    expect(await guard.start(60, {})).toBe(false)
    expect(console.warn.mock.calls[0][0]).toBe(warning)
    expect(camera.getUserMedia).not.toHaveBeenCalled()
  })

  it('a refused camera: false, warned with the error name; asks for the front camera without audio', async () => {
    const { env, camera } = makeEnv({ camera: fakeCamera({ refuse: named('NotAllowedError') }) })
    expect(await new ProximityGuard(env).start(60, {})).toBe(false)
    expect(camera.getUserMedia).toHaveBeenCalledWith({
      video: { facingMode: 'user', width: { ideal: 640 }, height: { ideal: 480 } },
      audio: false,
    })
    expect(console.warn.mock.calls[0]).toEqual([
      '[proximity] 摄像头不可用，距离守护已停用：',
      'NotAllowedError',
    ])
  })

  it('a built-in detector failing its trial with NotSupportedError leads to face-api.js; another error keeps it', async () => {
    const faceapi = { TinyFaceDetectorOptions: class {}, detectSingleFace: async () => null }
    const loadFaceApi = vi.fn(async () => faceapi)
    const a = makeEnv({ FaceDetector: detectorSeeing({}, { trial: named('NotSupportedError') }), loadFaceApi })
    const ga = new ProximityGuard(a.env)
    expect(await ga.start(60, {})).toBe(true)
    expect([ga.detector, ga.faceapi]).toEqual([null, faceapi])
    expect(console.info).toHaveBeenLastCalledWith('[proximity] 距离守护已启动：阈值 60cm，检测器 face-api')

    const b = makeEnv({ FaceDetector: detectorSeeing({}, { trial: named('InvalidStateError') }), loadFaceApi })
    const gb = new ProximityGuard(b.env)
    expect(await gb.start(50, {})).toBe(true)
    expect(gb.detector.options).toEqual({ maxDetectedFaces: 1, fastMode: true })
    expect(console.info).toHaveBeenLastCalledWith('[proximity] 距离守护已启动：阈值 50cm，检测器 FaceDetector')
    await ga.stop()
    await gb.stop()
  })

  it('no detector at all: false, and the camera is given back', async () => {
    const { env, camera } = makeEnv()
    const guard = new ProximityGuard(env)
    expect(await guard.start(60, {})).toBe(false)
    expect(console.warn.mock.calls[0][0]).toBe('[proximity] face detector init failed')
    expect(camera.tracks[0].stop).toHaveBeenCalled()
    expect(guard.isRunning()).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('readings', () => {
  it('a face 120 px high with a 60-cm threshold reminds with 42 cm after two readings, then gives up after three reminders', async () => {
    const face = { height: 120 }
    const { env } = makeEnv({ FaceDetector: detectorSeeing(face) })
    const cb = { onRemind: vi.fn(), onGiveUp: vi.fn(), onRecovered: vi.fn() }
    const guard = new ProximityGuard(env)
    await guard.start(60, cb)
    await vi.advanceTimersByTimeAsync(1200)
    expect(cb.onRemind).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1200)
    expect(cb.onRemind.mock.calls).toEqual([[42, 1]])
    await vi.advanceTimersByTimeAsync(12 * 1200)
    expect(cb.onRemind.mock.calls).toEqual([
      [42, 1],
      [42, 2],
      [42, 3],
    ])
    expect(cb.onGiveUp.mock.calls.length).toBeGreaterThanOrEqual(2)
    expect(cb.onGiveUp).toHaveBeenCalledWith(42)
    // the child pressed the pause's button: two fresh close readings before the next reminder
    guard.resetAfterPause()
    cb.onGiveUp.mockClear()
    await vi.advanceTimersByTimeAsync(2400)
    expect(cb.onRemind).toHaveBeenCalledTimes(4)
    expect(cb.onGiveUp).not.toHaveBeenCalled()
    // out of sight for more than 8 s
    face.height = 0
    await vi.advanceTimersByTimeAsync(9600)
    expect(cb.onRecovered).toHaveBeenCalled()
    expect(guard.closeness).toMatchObject({ closeStreak: 0, reminders: 0 })
    await guard.stop()
  })

  it('captures a JPEG of the frame at most 640 px wide with its distance, and nothing without a face', async () => {
    const face = { height: 100 }
    const { env } = makeEnv({ camera: fakeCamera({ width: 1280, height: 720 }), FaceDetector: detectorSeeing(face) })
    const guard = new ProximityGuard(env)
    await guard.start(60, {})
    const picture = await guard.capture()
    expect(picture).toEqual({ blob: { type: 'image/jpeg', quality: 0.72, width: 640, height: 360 }, distanceCm: 50 })
    face.height = 0
    expect(await guard.capture()).toBeNull()
    expect(console.info).toHaveBeenLastCalledWith('[proximity] 抓拍跳过：当前画面没有检测到人脸')
    await guard.stop()
    expect(await guard.capture()).toBeNull()
  })
})

describe('releasing the camera', () => {
  it('stop ends the tracks, the interval and the video, and no callback follows', async () => {
    const { env, camera, videos } = makeEnv({ FaceDetector: detectorSeeing({ height: 150 }) })
    const cb = { onRemind: vi.fn() }
    const guard = new ProximityGuard(env)
    await guard.start(60, cb)
    expect(vi.getTimerCount()).toBe(1)
    await guard.stop()
    expect(camera.tracks[0].stop).toHaveBeenCalled()
    expect(videos[0].srcObject).toBeNull()
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(5000)
    expect(cb.onRemind).not.toHaveBeenCalled()
    expect(guard.isRunning()).toBe(false)
  })

  it('a stop while the camera is still opening gives the stream back when it arrives', async () => {
    let open
    const tracks = [{ stop: vi.fn() }]
    const { env } = makeEnv({ FaceDetector: detectorSeeing({}) })
    env.mediaDevices = () => ({ getUserMedia: () => new Promise((r) => (open = r)) })
    const guard = new ProximityGuard(env)
    const starting = guard.start(60, {})
    await guard.stop()
    open({ getTracks: () => tracks })
    expect(await starting).toBe(false)
    expect(tracks[0].stop).toHaveBeenCalled()
    expect(guard.isRunning()).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('the camera is let go in a safe order', () => {
  const DETACH_THEN_STOP = ['video.pause', 'video.srcObject=null', 'video.load', 'track.stop']

  it.each([
    ['stop', (guard) => guard.stop()],
    ['a restart with a new threshold', (guard) => guard.start(50, {})],
    ['the page going away', (guard, page) => page.dispatchEvent(new Event('pagehide'))],
  ])("%s: the video drops the stream before the track ends", async (_, end) => {
    const { env, camera, page } = makeEnv({ FaceDetector: detectorSeeing({ height: 100 }) })
    const guard = new ProximityGuard(env)
    expect(await guard.start(60, {})).toBe(true)
    await end(guard, page)
    expect(camera.order.slice(0, 4)).toEqual(DETACH_THEN_STOP)
    await guard.stop()
  })

  it('a stop during the detector load gives everything back in that order, and the start fails', async () => {
    let load
    const { env, camera, videos } = makeEnv({ loadFaceApi: () => new Promise((r) => (load = r)) })
    const guard = new ProximityGuard(env)
    const starting = guard.start(60, {})
    await vi.advanceTimersByTimeAsync(0)
    expect(videos).toHaveLength(1) // the camera is open, the model still loading
    await guard.stop()
    expect(camera.order).toEqual(DETACH_THEN_STOP)
    load({ TinyFaceDetectorOptions: class {}, detectSingleFace: async () => null })
    expect(await starting).toBe(false)
    expect(guard.isRunning()).toBe(false)
    expect(vi.getTimerCount()).toBe(0)
  })

  it('a track that ends by itself stops the guard at once and says why', async () => {
    const { env, camera, videos } = makeEnv({ FaceDetector: detectorSeeing({ height: 150 }) })
    const cb = { onRemind: vi.fn() }
    const guard = new ProximityGuard(env)
    await guard.start(60, cb)
    camera.tracks[0].dispatchEvent(new Event('ended'))
    expect(guard.isRunning()).toBe(false)
    expect(videos[0].srcObject).toBeNull()
    expect(console.warn).toHaveBeenCalledWith('[proximity] 摄像头画面已中断，距离守护已停止：', 'Mock video device')
    expect(vi.getTimerCount()).toBe(0)
    await vi.advanceTimersByTimeAsync(5000)
    expect(cb.onRemind).not.toHaveBeenCalled()
  })
})

describe('readings and captures', () => {
  // A built-in detector whose answers the test releases one by one.
  function heldDetector() {
    const waiting = []
    class Held {
      async detect() {
        if (!this.tried) {
          this.tried = true
          return []
        }
        return new Promise((r) => waiting.push(r))
      }
    }
    return { Held, answer: (height) => waiting.shift()(height ? [{ boundingBox: { height } }] : []), waiting }
  }

  it('a reading that finishes after a stop and a restart is discarded', async () => {
    const { Held, answer, waiting } = heldDetector()
    const { env } = makeEnv({ FaceDetector: Held })
    const guard = new ProximityGuard(env)
    const cb = { onRemind: vi.fn(), onGiveUp: vi.fn(), onRecovered: vi.fn() }
    await guard.start(60, cb)
    guard.closeness.closeStreak = 1 // one close reading already
    await vi.advanceTimersByTimeAsync(1200)
    expect(waiting).toHaveLength(1)
    await guard.start(60, cb) // a restart while the reading waits
    guard.closeness.closeStreak = 1
    answer(120)
    await vi.advanceTimersByTimeAsync(0)
    expect(cb.onRemind).not.toHaveBeenCalled()
    expect(guard.closeness.closeStreak).toBe(1)
    await guard.stop()
  })

  it('a capture waits until the reading has finished with the canvas', async () => {
    const { Held, answer, waiting } = heldDetector()
    const { env, draws } = makeEnv({ FaceDetector: Held })
    const guard = new ProximityGuard(env)
    await guard.start(60, {})
    await vi.advanceTimersByTimeAsync(1200)
    expect(draws).toHaveLength(1) // the reading's frame
    const capturing = guard.capture()
    await vi.advanceTimersByTimeAsync(0)
    expect(draws).toHaveLength(1)
    answer(0)
    await vi.advanceTimersByTimeAsync(0)
    expect(draws).toHaveLength(2) // the capture's own frame, after the reading
    answer(100)
    expect((await capturing).distanceCm).toBe(50)
    await guard.stop()
  })

  it('face-api.js on the main thread: the tiny face detector at input 224 and score 0.4 with the tiny landmarks; the eyes measure', async () => {
    const seen = []
    const tiny = []
    // eyes 36 px apart in a 100-px box: 2000 / 36 = 56 cm by the eyes (the box alone would say 50)
    const eye = (x) => [0, 1, 2, 3, 4, 5].map((i) => ({ x: x + (i % 3) - 1, y: 110 + (i < 3 ? -1 : 1) }))
    const faceapi = {
      TinyFaceDetectorOptions: class {
        constructor(o) {
          Object.assign(this, o)
        }
      },
      detectSingleFace: (input, options) => {
        seen.push([input, { ...options }])
        return {
          withFaceLandmarks: async (useTiny) => {
            tiny.push(useTiny)
            return {
              detection: { box: { x: 110, y: 70, width: 100, height: 100 } },
              landmarks: { getLeftEye: () => eye(142), getRightEye: () => eye(178) },
            }
          },
        }
      },
    }
    const { env, canvases } = makeEnv({ loadFaceApi: async () => faceapi })
    const cb = { onRemind: vi.fn() }
    const guard = new ProximityGuard(env)
    expect(await guard.start(60, cb)).toBe(true)
    expect(console.info).toHaveBeenCalledWith('[proximity] 人脸检测在主线程运行（no Worker）')
    await vi.advanceTimersByTimeAsync(2400)
    expect(seen).toHaveLength(2)
    expect(seen[0]).toEqual([canvases[0], { inputSize: 224, scoreThreshold: 0.4 }])
    expect(tiny).toEqual([true, true])
    expect(cb.onRemind).toHaveBeenCalledWith(56, 1)
    await guard.stop()
  })

  it('with the detection worker, a reading posts only the grabbed frame, and the canvas stays untouched', async () => {
    const detect = vi.fn(async () => ({ box: { height: 120 }, eyes: null }))
    const { env, draws } = makeEnv({ loadFaceWorker: async () => ({ client: { detect }, backend: 'wasm' }) })
    const cb = { onRemind: vi.fn() }
    const guard = new ProximityGuard(env)
    expect(await guard.start(60, cb)).toBe(true)
    expect(console.info).toHaveBeenCalledWith('[proximity] 人脸检测在 Worker 中运行（wasm）')
    expect(console.info).toHaveBeenLastCalledWith('[proximity] 距离守护已启动：阈值 60cm，检测器 face-api')
    await vi.advanceTimersByTimeAsync(2400)
    expect(detect).toHaveBeenCalledTimes(2)
    expect(detect.mock.calls[0].slice(1)).toEqual([320, 240])
    expect(env.grabFrame).toHaveBeenCalledTimes(2)
    expect(draws).toHaveLength(0)
    expect(cb.onRemind).toHaveBeenCalledWith(42, 1)
    await guard.stop()
  })
})
