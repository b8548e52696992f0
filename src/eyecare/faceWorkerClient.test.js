import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { faceWorkerClient, workerSupport } from './faceWorkerClient.js'

// A worker that records what it is sent; the test answers for it.
function fakeWorker() {
  return { sent: [], postMessage: vi.fn(function (m, transfer) { this.sent.push([m, transfer]) }), terminate: vi.fn() }
}
const answer = (w, data) => w.onmessage({ data })

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

describe('the detection worker from the page side', () => {
  it('loads the model, then routes each frame (transferred) and its answer by id', async () => {
    const w = fakeWorker()
    const client = faceWorkerClient(w)
    const ready = client.init('/models')
    expect(w.sent[0][0]).toEqual({ type: 'init', modelPath: '/models' })
    answer(w, { type: 'ready', backend: 'wasm' })
    expect(await ready).toBe('wasm')
    const f1 = { close: vi.fn() }
    const f2 = { close: vi.fn() }
    const a = client.detect(f1, 320, 240)
    const b = client.detect(f2, 320, 240)
    expect(w.sent[1]).toEqual([{ type: 'detect', id: 1, frame: f1, width: 320, height: 240 }, [f1]])
    const reading = { box: { x: 100, y: 60, width: 70, height: 80 }, eyes: [{ x: 120, y: 90 }, { x: 150, y: 90 }] }
    answer(w, { type: 'result', id: 2, reading, height: 80 })
    answer(w, { type: 'result', id: 1, reading: null, height: 0 })
    expect([await a, await b]).toEqual([null, reading])
  })

  it('a worker that fails or never answers rejects what waits on it, and every later call at once', async () => {
    const w = fakeWorker()
    const client = faceWorkerClient(w, { initTimeoutMs: 1000, detectTimeoutMs: 500 })
    const ready = client.init('/models')
    answer(w, { type: 'ready', backend: 'wasm' })
    await ready
    const waiting = client.detect({}, 320, 240)
    const timedOut = expect(waiting).rejects.toThrow('detection timed out')
    await vi.advanceTimersByTimeAsync(500)
    await timedOut
    const pending = client.detect({}, 320, 240)
    w.onerror({ message: 'out of memory', preventDefault: vi.fn() })
    await expect(pending).rejects.toThrow('out of memory')
    const frame = { close: vi.fn() }
    await expect(client.detect(frame, 320, 240)).rejects.toThrow('out of memory')
    expect(frame.close).toHaveBeenCalled()

    const silent = faceWorkerClient(fakeWorker(), { initTimeoutMs: 1000 })
    const init = expect(silent.init('/models')).rejects.toThrow('worker init timed out')
    await vi.advanceTimersByTimeAsync(1000)
    await init
  })

  it.each([
    [{}, 'no Worker'],
    [{ Worker: function () {} }, 'no OffscreenCanvas'],
    [{ Worker: function () {}, OffscreenCanvas: function () {} }, 'no createImageBitmap'],
    [{ Worker: function () {}, OffscreenCanvas: function () {}, createImageBitmap: () => {} }, ''],
  ])('engine %o: %j', (g, why) => {
    expect(workerSupport(g)).toBe(why)
  })
})
