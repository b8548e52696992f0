// The parents' calibration of the distance guard on this device: the parent
// seats the child (or sits down) at a measured distance and presses one
// button; the camera takes about ten readings, which become this device's
// scales (calibration.js) or are refused with a spoken and written reason.
// The outcome is reported to the family service for the parents' page.
import { onBeforeUnmount, ref } from 'vue'
import { reportDeviceCalibration } from '../api/endpoints.js'
import { currentConnection } from '../api/connection.js'
import { speak } from '../audio/speech.js'
import {
  CALIBRATION_CM_RANGE,
  CALIBRATION_GAP_MS,
  CALIBRATION_READINGS,
  DEFAULT_CALIBRATION_CM,
  MESSAGES,
  calibrate,
  loadCalibration,
  resetCalibration,
  saveCalibration,
} from './calibration.js'
import { deviceClass } from './playSessionRules.js'
import { ProximityGuard } from './proximityGuard.js'

export const DEVICE_ID_KEY = 'pavoli.deviceId'
/** Frames to wait for, at most, while the camera starts and the readings are taken. */
export const MAX_ATTEMPTS = 40
export const MEASURING_TEXT = '正在测量，请坐好，看着屏幕不要动…'
export const RESET_TEXT = '已清除校准，现在按保守的方式估算距离。'

/** This device's id: the paired device's, else a random one kept in local storage. */
export function deviceId(storage = globalThis.localStorage, connection = currentConnection) {
  try {
    const paired = connection?.()?.deviceId
    if (paired) return paired
  } catch {
    // not paired
  }
  try {
    let id = storage.getItem(DEVICE_ID_KEY)
    if (!id) {
      id = globalThis.crypto?.randomUUID?.() ?? Math.random().toString(16).slice(2) + Date.now().toString(16)
      storage.setItem(DEVICE_ID_KEY, id)
    }
    return id
  } catch {
    return ''
  }
}

/** The words of the panel's state line for a stored calibration (or none). */
export function calibrationSummary(c) {
  if (!c) return { calibrated: false, text: '未校准', detail: '还没有校准：距离按最保守的方式估算，孩子可能会更早被提醒。' }
  const date = String(c.at ?? '').slice(0, 10)
  const who = c.who === 'adult' ? '大人' : '孩子'
  return { calibrated: true, text: '已校准', detail: `${date}，${c.deviceClass || 'pc'}，${who}在 ${c.distanceCm} 厘米处校准` }
}

/**
 * @param {object} [deps] replaceable in tests: `makeGuard`, `speak`, `storage`, `now`, `sleep`,
 *   `deviceClass`, `report`, `deviceId`
 */
export function useDistanceCalibration(deps = {}) {
  const env = {
    makeGuard: () => new ProximityGuard(),
    speak,
    storage: undefined,
    now: () => new Date(),
    sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)),
    deviceClass,
    report: reportDeviceCalibration,
    deviceId: () => deviceId(),
    ...deps,
  }
  const distanceCm = ref(DEFAULT_CALIBRATION_CM)
  const who = ref('child')
  const busy = ref(false)
  const message = ref('')
  const failed = ref(false)
  const stored = ref(loadCalibration(env.storage))
  let guard = null
  let gone = false

  function tell(text, isFailure) {
    message.value = text
    failed.value = isFailure
    try {
      env.speak(text)
    } catch {
      // spoken or not, the words are on the screen
    }
  }

  function report(calibration) {
    const body = {
      deviceId: env.deviceId(),
      deviceClass: calibration?.deviceClass ?? env.deviceClass(),
      calibrated: !!calibration,
      calibratedAt: calibration?.at ?? env.now().toISOString(),
      who: calibration?.who ?? '',
    }
    Promise.resolve()
      .then(() => env.report(body))
      .catch((e) => console.warn('[proximity] 校准状态上报失败：', e?.message ?? e))
  }

  async function readings() {
    const taken = []
    for (let attempt = 0; attempt < MAX_ATTEMPTS && taken.length < CALIBRATION_READINGS && !gone; attempt++) {
      const r = await guard.readOnce()
      // null: the camera has no frame yet
      if (r) taken.push(r.box ? r : null)
      await env.sleep(CALIBRATION_GAP_MS)
    }
    return taken
  }

  async function run() {
    if (busy.value) return
    const d = Number(distanceCm.value)
    if (!(d >= CALIBRATION_CM_RANGE[0] && d <= CALIBRATION_CM_RANGE[1])) {
      tell(MESSAGES.distance, true)
      return
    }
    busy.value = true
    tell(MEASURING_TEXT, false)
    guard = env.makeGuard()
    try {
      // a threshold of 1 cm: the guard only reads, it never finds the face too close
      if (!(await guard.start(1, {}))) {
        tell(MESSAGES.noCamera, true)
        return
      }
      const taken = await readings()
      await guard.stop()
      if (gone) return
      const result = calibrate(taken, {
        distanceCm: Number(distanceCm.value),
        who: who.value,
        at: env.now().toISOString(),
        deviceClass: env.deviceClass(),
      })
      if (!result.ok) {
        console.info('[proximity] 校准未通过：' + result.reason + '，读数 ' + taken.filter(Boolean).length + '/' + taken.length)
        tell(result.message, true)
        return
      }
      saveCalibration(result.calibration, env.storage)
      stored.value = loadCalibration(env.storage)
      console.info('[proximity] 校准完成：' + JSON.stringify(result.calibration))
      report(result.calibration)
      tell(result.message, false)
    } finally {
      await guard?.stop()
      guard = null
      busy.value = false
    }
  }

  function reset() {
    resetCalibration(env.storage)
    stored.value = null
    report(null)
    tell(RESET_TEXT, false)
  }

  onBeforeUnmount(() => {
    gone = true
    guard?.stop()
  })

  return { distanceCm, who, busy, message, failed, stored, run, reset }
}
