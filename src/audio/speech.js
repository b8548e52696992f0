// Spoken sentences through the shell's speech service, with a two-note chime
// when the service cannot speak. Outside the shell nothing is spoken at all.
import { IN_SHELL, invoke } from '../api/bridge.js'

export const SPEECH_BACKOFF_MS = 30000
const LANGUAGE = 'zh-CN'
const DEFAULT_RATE = 0.95
const DEFAULT_PITCH = 1.25

let status = 'unknown' // "unknown" | "ok" | "down"
let lastFailureAt = 0
let chimeContext = null

const clamp = (v, lo, hi) => Math.min(hi, Math.max(lo, v))
const given = (v, fallback) => (typeof v === 'number' && Number.isFinite(v) ? v : fallback)

/** The payload of a speak request: defaults filled in and values limited. */
export function speechPayload(text, options = {}) {
  return {
    text: String(text),
    language: LANGUAGE,
    rate: clamp(given(options.rate, DEFAULT_RATE), 0.1, 4),
    pitch: clamp(given(options.pitch, DEFAULT_PITCH), 0.5, 2),
    volume: 1,
  }
}

/** Starts speaking `text` inside the shell and returns at once. */
export function speak(text, options = {}) {
  if (!IN_SHELL) return
  if (status === 'down' && Date.now() - lastFailureAt < SPEECH_BACKOFF_MS) {
    playChime()
    return
  }
  invoke('speech.speak', { payload: speechPayload(text, options) })
    .then((answer) => {
      if (answer && typeof answer === 'object' && answer.success === false) {
        throw new Error('TTS 返回 success=false')
      }
      status = 'ok'
      console.info('[speech] 原生语音已发声')
    })
    .catch((err) => {
      status = 'down'
      lastFailureAt = Date.now()
      console.warn('[speech] 系统语音不可用：', err && err.message ? err.message : String(err))
      playChime()
    })
}

/** Asks the shell to stop speaking; errors are ignored. */
export function stopSpeaking() {
  if (!IN_SHELL) return
  invoke('speech.stop').catch(() => {})
}

function getChimeContext() {
  if (!chimeContext) {
    const Ctx = window.AudioContext || window.webkitAudioContext
    if (!Ctx) return null
    chimeContext = new Ctx()
  }
  return chimeContext
}

function resume(ctx) {
  if (ctx.state !== 'suspended') return
  const p = ctx.resume()
  if (p && typeof p.catch === 'function') p.catch(() => {})
}

/** Two soft sine notes standing in for a sentence the service could not speak. */
export function playChime() {
  try {
    const ctx = getChimeContext()
    if (!ctx) return
    resume(ctx)
    const t0 = ctx.currentTime
    for (const [freq, delay] of [
      [880, 0],
      [1174, 0.28],
    ]) {
      const start = t0 + delay
      const osc = ctx.createOscillator()
      const gain = ctx.createGain()
      osc.type = 'sine'
      osc.frequency.setValueAtTime(freq, start)
      gain.gain.setValueAtTime(0.0001, start)
      gain.gain.exponentialRampToValueAtTime(0.22, start + 0.02)
      gain.gain.exponentialRampToValueAtTime(0.0001, start + 0.3)
      osc.connect(gain)
      gain.connect(ctx.destination)
      osc.start(start)
      osc.stop(start + 0.32)
    }
  } catch {
    // No audio engine: no chime.
  }
}

// The first press anywhere unlocks the chime context, so that a later
// fallback chime is allowed to sound. Only the shell can ever need the chime.
function unlockChime() {
  window.removeEventListener('pointerdown', unlockChime, true)
  try {
    const ctx = getChimeContext()
    if (ctx) resume(ctx)
  } catch {
    // ignored
  }
}
if (IN_SHELL) window.addEventListener('pointerdown', unlockChime, true)
