// Whether this device has a camera the distance guard could use: asked of the
// browser's device list, without opening the camera.

/**
 * @param {{mediaDevices?: MediaDevices, isSecureContext?: boolean}} [env]
 * @returns {Promise<'ok' | 'none' | 'blocked'>} a camera is listed; none is;
 *   the page may not use cameras at all (no device list)
 */
export async function probeCamera(env = { mediaDevices: globalThis.navigator?.mediaDevices, isSecureContext: globalThis.isSecureContext }) {
  const devices = env.mediaDevices
  if (!devices?.enumerateDevices || !devices.getUserMedia || env.isSecureContext === false) return 'blocked'
  try {
    const list = await devices.enumerateDevices()
    return list.some((d) => d.kind === 'videoinput') ? 'ok' : 'none'
  } catch (err) {
    console.warn('[proximity] 列不出摄像头：', err?.message ?? err)
    return 'blocked'
  }
}
