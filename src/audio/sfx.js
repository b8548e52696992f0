// Synthesized button sounds and the sound switch.
import { ref } from 'vue'

const STORAGE_KEY = 'pavoli_sound'
export const MASTER_GAIN = 0.85
const ATTACK_S = 0.012
const FLOOR = 0.0001
const MIN_GLIDE_HZ = 20

/**
 * Each sound is a set of tones played together:
 * wave type, start frequency, end frequency (glide, optional), duration s, peak gain, delay s.
 */
export const SOUNDS = Object.freeze({
  pop: [
    { type: 'sine', freq: 300, end: 880, dur: 0.12, gain: 0.2, delay: 0 },
    { type: 'triangle', freq: 190, end: 95, dur: 0.1, gain: 0.1, delay: 0 },
  ],
  tap: [{ type: 'sine', freq: 820, end: 1180, dur: 0.06, gain: 0.12, delay: 0 }],
  cheer: [
    { type: 'triangle', freq: 523.25, dur: 0.16, gain: 0.16, delay: 0 },
    { type: 'triangle', freq: 659.25, dur: 0.16, gain: 0.16, delay: 0.09 },
    { type: 'triangle', freq: 783.99, dur: 0.22, gain: 0.18, delay: 0.18 },
  ],
  oops: [
    { type: 'sine', freq: 420, end: 360, dur: 0.16, gain: 0.16, delay: 0 },
    { type: 'sine', freq: 320, end: 240, dur: 0.2, gain: 0.14, delay: 0.14 },
  ],
})

/** The sound switch shown in the home page's settings menu. */
export const soundEnabled = ref(true)

export function readSoundSetting() {
  try {
    return window.localStorage.getItem(STORAGE_KEY) !== 'off'
  } catch {
    return true
  }
}

/** Reads the stored switch (once, at start-up). */
export function loadSoundSetting() {
  soundEnabled.value = readSoundSetting()
}

export function setSoundEnabled(on) {
  soundEnabled.value = !!on
  try {
    window.localStorage.setItem(STORAGE_KEY, on ? 'on' : 'off')
  } catch {
    // The switch still works for this page's life.
  }
  if (on) playTap()
}

let context = null
let master = null

function createContext() {
  if (!context) {
    const Ctx = window.AudioContext || window.webkitAudioContext
    if (!Ctx) return null
    const ctx = new Ctx()
    const gain = ctx.createGain()
    gain.gain.value = MASTER_GAIN
    gain.connect(ctx.destination)
    context = ctx
    master = gain
  }
  return context
}

/**
 * Sets up the effects' output before the first press needs it. Connecting to
 * the output the first time can hold the page's main thread for a long moment
 * (WebKitGTK builds its audio pipeline then); done in idle time after the
 * first picture, a tap no longer waits for it. The context stays suspended
 * until the first press resumes it.
 */
export function warmAudio() {
  if (!soundEnabled.value) return
  try {
    createContext()
  } catch {
    // A broken audio engine stays silent.
  }
}

function effectContext() {
  try {
    if (!createContext()) return null
    if (context.state === 'suspended') {
      const p = context.resume()
      if (p && typeof p.catch === 'function') p.catch(() => {})
    }
    return context
  } catch {
    return null
  }
}

/** Schedules one tone: exponential attack to the peak, decay to silence, optional glide. */
export function scheduleTone(ctx, out, { type, freq, end, dur, gain = 0.2, delay = 0 }) {
  const start = ctx.currentTime + delay
  const osc = ctx.createOscillator()
  const env = ctx.createGain()
  osc.type = type
  osc.frequency.setValueAtTime(freq, start)
  if (end && end !== freq) {
    osc.frequency.exponentialRampToValueAtTime(Math.max(MIN_GLIDE_HZ, end), start + dur)
  }
  env.gain.setValueAtTime(FLOOR, start)
  env.gain.exponentialRampToValueAtTime(gain, start + ATTACK_S)
  env.gain.exponentialRampToValueAtTime(FLOOR, start + dur)
  osc.connect(env)
  env.connect(out)
  osc.start(start)
  osc.stop(start + dur + 0.02)
}

/** Schedules every tone of a named sound into `out`; false for an unknown name. */
export function scheduleSound(ctx, out, name) {
  const tones = Object.prototype.hasOwnProperty.call(SOUNDS, name) ? SOUNDS[name] : null
  if (!tones) return false
  for (const tone of tones) scheduleTone(ctx, out, tone)
  return true
}

/** Plays "pop", "tap", "cheer" or "oops" when the switch is on; anything else is silent. */
export function playSfx(name) {
  if (!soundEnabled.value) return
  if (!Object.prototype.hasOwnProperty.call(SOUNDS, name)) return
  const ctx = effectContext()
  if (!ctx) return
  try {
    scheduleSound(ctx, master, name)
  } catch {
    // A broken audio engine stays silent.
  }
}

export const playTap = () => playSfx('tap')
export const playCheer = () => playSfx('cheer')
export const playOops = () => playSfx('oops')

/** Plays a silent one-frame buffer so that later sounds are allowed. */
export function unlockAudio() {
  const ctx = effectContext()
  if (!ctx) return
  try {
    const buffer = ctx.createBuffer(1, 1, 22050)
    const source = ctx.createBufferSource()
    source.buffer = buffer
    source.connect(ctx.destination)
    source.start(0)
  } catch {
    // ignored
  }
}
