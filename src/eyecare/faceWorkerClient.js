// The page's side of the detection worker: one worker per page, started on
// the first need and kept (like the loaded model) across guard stops. The
// main thread only grabs the frame and posts it.
import { MODEL_PATH } from './faceDetection.js'

export const WORKER_INIT_TIMEOUT_MS = 30000
export const WORKER_DETECT_TIMEOUT_MS = 10000

/** Why this engine cannot run detection in a worker, or '' when it can. */
export function workerSupport(g = globalThis) {
  if (typeof g.Worker !== 'function') return 'no Worker'
  if (typeof g.OffscreenCanvas !== 'function') return 'no OffscreenCanvas'
  if (typeof g.createImageBitmap !== 'function') return 'no createImageBitmap'
  return ''
}

/**
 * Wraps a started worker: `init(modelPath)` resolves with the backend once the
 * model is loaded, `detect(frame, width, height)` with the face's reading (box and
 * eye centres, null for no face; the frame is transferred). Every call is bounded in time; a failed worker
 * rejects whatever waits on it.
 */
export function faceWorkerClient(worker, { initTimeoutMs = WORKER_INIT_TIMEOUT_MS, detectTimeoutMs = WORKER_DETECT_TIMEOUT_MS } = {}) {
  let nextId = 1
  let failure = null
  let initWaiter = null
  const pending = new Map()

  function fail(error) {
    failure ??= error
    initWaiter?.reject(error)
    initWaiter = null
    for (const waiter of pending.values()) waiter.reject(error)
    pending.clear()
  }

  worker.onmessage = ({ data }) => {
    if (data?.type === 'ready') initWaiter?.resolve(data.backend)
    else if (data?.type === 'failed') fail(new Error(data.message || 'worker init failed'))
    else if (data?.type === 'result') {
      const waiter = pending.get(data.id)
      pending.delete(data.id)
      waiter?.resolve(data.reading ?? (Number(data.height) > 0 ? { box: { height: Number(data.height) }, eyes: null } : null))
    }
  }
  worker.onerror = (event) => {
    event?.preventDefault?.()
    fail(new Error(event?.message || 'worker error'))
  }

  function bounded(ms, what, register) {
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error(what + ' timed out')), ms)
      register(
        (v) => {
          clearTimeout(timer)
          resolve(v)
        },
        (e) => {
          clearTimeout(timer)
          reject(e)
        },
      )
    })
  }

  return {
    init(modelPath) {
      if (failure) return Promise.reject(failure)
      return bounded(initTimeoutMs, 'worker init', (resolve, reject) => {
        initWaiter = { resolve, reject }
        worker.postMessage({ type: 'init', modelPath })
      }).catch((e) => {
        fail(e)
        throw e
      })
    },
    detect(frame, width, height) {
      if (failure) {
        frame?.close?.()
        return Promise.reject(failure)
      }
      const id = nextId++
      return bounded(detectTimeoutMs, 'detection', (resolve, reject) => {
        pending.set(id, { resolve, reject })
        worker.postMessage({ type: 'detect', id, frame, width, height }, [frame])
      }).finally(() => pending.delete(id))
    },
    terminate() {
      fail(new Error('worker terminated'))
      worker.terminate()
    },
  }
}

let loading = null

/** The page's detection worker with its model loaded, started once. */
export function loadFaceWorker() {
  loading ??= (async () => {
    const missing = workerSupport()
    if (missing) throw new Error(missing)
    const worker = new Worker(new URL('./faceWorker.js', import.meta.url), { type: 'module' })
    const client = faceWorkerClient(worker)
    try {
      const backend = await client.init(MODEL_PATH)
      return { client, backend }
    } catch (e) {
      client.terminate()
      throw e
    }
  })()
  // An engine that cannot run the worker will not learn it later: the
  // failure stays, and every start takes the main-thread path at once.
  loading.catch(() => {})
  return loading
}
