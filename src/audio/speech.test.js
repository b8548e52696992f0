import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeAudio } from './fakeAudio.testutil.js'

// The speech module decides at load whether it runs inside the shell, so each
// test loads a fresh copy after setting up (or not) the shell's bridge object.
// Window listeners that a loaded copy registers are removed after each test.
let moduleListeners = []
async function loadSpeech(bridge) {
  vi.resetModules()
  if (bridge) window.__SHELL_BRIDGE__ = bridge
  else delete window.__SHELL_BRIDGE__
  const add = vi.spyOn(window, 'addEventListener')
  try {
    return await import('./speech.js')
  } finally {
    moduleListeners.push(...add.mock.calls)
    add.mockRestore()
  }
}

const flush = () => new Promise((r) => setTimeout(r, 0))

let audio
beforeEach(() => {
  audio = installFakeAudio()
  vi.spyOn(console, 'info').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
})
afterEach(() => {
  for (const args of moduleListeners) window.removeEventListener(...args)
  moduleListeners = []
  audio.restore()
  delete window.__SHELL_BRIDGE__
  vi.useRealTimers()
})

describe('speak outside the shell', () => {
  it('neither calls a service nor chimes', async () => {
    const fetchSpy = vi.spyOn(globalThis, 'fetch')
    const { speak, stopSpeaking } = await loadSpeech(null)
    speak('你好')
    stopSpeaking()
    await flush()
    expect(fetchSpy).not.toHaveBeenCalled()
    window.dispatchEvent(new PointerEvent('pointerdown'))
    expect(audio.contexts).toHaveLength(0)
    expect(audio.oscillators).toHaveLength(0)
  })
})

describe('speak inside the shell', () => {
  it('sends the defaults, and limits given values (0 is a given value)', async () => {
    const invoke = vi.fn().mockResolvedValue({ success: true })
    const { speak } = await loadSpeech({ invoke })
    speak('你好')
    speak('快一点', { rate: 10, pitch: 0 })
    speak('慢一点', { rate: 0, pitch: 9 })
    await flush()
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['speech.speak', 'speech.speak', 'speech.speak'])
    expect(invoke.mock.calls.map((c) => c[1].payload)).toEqual([
      { text: '你好', language: 'zh-CN', rate: 0.95, pitch: 1.25, volume: 1 },
      { text: '快一点', language: 'zh-CN', rate: 4, pitch: 0.5, volume: 1 },
      { text: '慢一点', language: 'zh-CN', rate: 0.1, pitch: 2, volume: 1 },
    ])
    expect(audio.oscillators).toHaveLength(0)
    expect(console.info).toHaveBeenCalledWith('[speech] 原生语音已发声')
  })

  it.each([
    ['a rejection', () => Promise.reject(new Error('TTS engine unavailable')), 'TTS engine unavailable'],
    ['{success:false}', () => Promise.resolve({ success: false }), 'TTS 返回 success=false'],
  ])('treats %s as a failure: chime, then 30 s without the service', async (_name, answer, message) => {
    vi.useFakeTimers({ toFake: ['Date'] })
    vi.setSystemTime(1_000_000)
    const invoke = vi.fn(answer)
    const { speak } = await loadSpeech({ invoke })

    speak('第一句')
    await flush()
    expect(console.warn).toHaveBeenCalledWith('[speech] 系统语音不可用：', message)
    expect(audio.frequencies()).toEqual([880, 1174])

    vi.setSystemTime(1_000_000 + 29_999)
    speak('第二句')
    await flush()
    expect(invoke).toHaveBeenCalledTimes(1)
    expect(audio.frequencies()).toEqual([880, 1174, 880, 1174])

    invoke.mockImplementation(() => Promise.resolve(undefined))
    vi.setSystemTime(1_000_000 + 30_000)
    speak('第三句')
    await flush()
    expect(invoke).toHaveBeenCalledTimes(2)
    expect(audio.oscillators).toHaveLength(4) // an empty answer is a success: no chime

    speak('第四句')
    await flush()
    expect(invoke).toHaveBeenCalledTimes(3) // back to "ok": no back-off
  })

  it('shapes the chime: 880 Hz then 1174 Hz 0.28 s later, straight to the output', async () => {
    const { speak } = await loadSpeech({ invoke: () => Promise.reject(new Error('down')) })
    speak('你好')
    await flush()
    const [first, second] = audio.oscillators
    expect(first.startAt).toBe(0)
    expect(second.startAt).toBeCloseTo(0.28)
    expect(second.stopAt).toBeCloseTo(0.6)
    const env = first.output.gain.events
    expect(env).toEqual([
      ['set', 0.0001, 0],
      ['exp', 0.22, 0.02],
      ['exp', 0.0001, 0.3],
    ])
    expect(first.output.output).toBe(audio.contexts[0].destination)
    expect(audio.contexts[0].resumed).toBeGreaterThan(0)
  })

  it('creates and resumes the chime context on the first press only', async () => {
    await loadSpeech({ invoke: vi.fn() })
    window.dispatchEvent(new PointerEvent('pointerdown'))
    window.dispatchEvent(new PointerEvent('pointerdown'))
    expect(audio.contexts).toHaveLength(1)
    expect(audio.contexts[0].resumed).toBe(1)
  })

  it('stopSpeaking asks the shell and ignores its errors', async () => {
    const invoke = vi.fn().mockRejectedValue(new Error('no engine'))
    const { stopSpeaking } = await loadSpeech({ invoke })
    stopSpeaking()
    await flush()
    expect(invoke).toHaveBeenCalledWith('speech.stop', {})
  })
})
