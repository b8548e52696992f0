// Rules of the play session: the day's watch-time store per family, the daily
// allowance, the device class with its distance threshold, and how long and
// how low the media volume is ducked while a sentence is spoken.

export const USAGE_KEY = 'pavoli_daily_play_usage'
export const TICK_MS = 1000
export const LIMIT_SPEECH = '今天的观看时间用完啦，小眼睛要休息咯，明天再来看吧～'
export const DUCKED_VOLUME_MAX = 0.06
export const DEFAULT_DISTANCE_CM = { app: 40, pad: 50, pc: 60 }

const pad2 = (n) => String(n).padStart(2, '0')

/** The local calendar date of `now` as YYYY-MM-DD. */
export function dayKey(now = new Date()) {
  return `${now.getFullYear()}-${pad2(now.getMonth() + 1)}-${pad2(now.getDate())}`
}

const isPlainObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v)

/** The stored counts of today; anything unreadable or of another day is an empty store. */
export function readUsage(now = new Date()) {
  const today = dayKey(now)
  try {
    const parsed = JSON.parse(localStorage.getItem(USAGE_KEY) ?? 'null')
    if (isPlainObject(parsed) && parsed.date === today && isPlainObject(parsed.seconds)) {
      return { date: today, seconds: { ...parsed.seconds } }
    }
  } catch {
    // unreadable: an empty store
  }
  return { date: today, seconds: {} }
}

function writeUsage(usage) {
  try {
    localStorage.setItem(USAGE_KEY, JSON.stringify(usage))
  } catch {
    // write errors are ignored
  }
}

const asSeconds = (v) => {
  const n = Number(v)
  return Number.isFinite(n) ? n : 0
}

/** Seconds the family watched today, rounded down. */
export function usedSeconds(familyId, now = new Date()) {
  return Math.max(0, Math.floor(asSeconds(readUsage(now).seconds[String(familyId)])))
}

/** Adds `delta` seconds to the family's count of today and returns the new count. */
export function addSeconds(familyId, delta, now = new Date()) {
  const usage = readUsage(now)
  const key = String(familyId)
  const next = Math.max(0, Math.floor(asSeconds(usage.seconds[key]) + asSeconds(delta)))
  usage.seconds[key] = next
  writeUsage(usage)
  return next
}

/** Seconds left of the allowance; null when the family has no allowance. */
export function remainingSeconds(familyId, minutes, now = new Date()) {
  const m = Number(minutes)
  if (!Number.isFinite(m) || m <= 0) return null
  return Math.max(0, m * 60 - usedSeconds(familyId, now))
}

/** The family's daily allowance in minutes, 0 when it has none. */
export function allowanceMinutes(family) {
  const m = Number(family?.dailyPlayMinutes)
  return Number.isFinite(m) && m > 0 ? m : 0
}

/** The used-up allowance: the family has one and nothing of it is left today. */
export function limitReached(family, familyId, now = new Date()) {
  const minutes = allowanceMinutes(family)
  return minutes > 0 && remainingSeconds(familyId, minutes, now) === 0
}

const MOBILE_UA = /Android|iPhone|iPad|iPod/i

/**
 * "pc", "pad" or "app" for the given host facts.
 * @param {{inShell: boolean, userAgent: string, screenWidth: number, screenHeight: number, innerWidth: number, innerHeight: number}} env
 */
export function deviceClassOf(env) {
  const mobile = MOBILE_UA.test(env.userAgent || '')
  if (env.inShell && !mobile) return 'pc'
  if (mobile) return Math.min(env.screenWidth, env.screenHeight) >= 600 ? 'pad' : 'app'
  if (env.innerWidth >= 1024) return 'pc'
  return Math.min(env.innerWidth, env.innerHeight) >= 600 ? 'pad' : 'app'
}

/** The device class of the running page. */
export function deviceClass() {
  try {
    return deviceClassOf({
      inShell: typeof window.__SHELL_BRIDGE__ !== 'undefined',
      userAgent: navigator.userAgent,
      screenWidth: window.screen?.width ?? 0,
      screenHeight: window.screen?.height ?? 0,
      innerWidth: window.innerWidth,
      innerHeight: window.innerHeight,
    })
  } catch {
    return 'pc'
  }
}

const FAMILY_DISTANCE_FIELD = { app: 'screenDistanceApp', pad: 'screenDistancePad', pc: 'screenDistancePc' }

/** The distance threshold (cm) for this family and device class; 0 turns the guard off. */
export function distanceThresholdCm(family, cls = deviceClass()) {
  if (!family || !family.screenDistanceEnabled) return 0
  const own = Number(family[FAMILY_DISTANCE_FIELD[cls]])
  return Number.isFinite(own) && own > 0 ? own : DEFAULT_DISTANCE_CM[cls]
}

/** How long the volume stays ducked while `text` is spoken, in ms. */
export function duckDurationMs(text) {
  return Math.min(9000, Math.max(3000, 800 + 260 * String(text).length))
}

/** The volume set while speaking, from the volume saved before. */
export function duckedVolume(saved) {
  const v = Math.min(Number(saved), DUCKED_VOLUME_MAX)
  return Number.isFinite(v) ? Math.min(1, Math.max(0, v)) : 0
}

/** Whether the saved volume is put back: nobody changed the ducked volume meanwhile. */
export function shouldRestoreVolume(current, ducked) {
  return Math.abs(Number(current) - Number(ducked)) <= 0.01
}
