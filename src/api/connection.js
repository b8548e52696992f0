// Which family service this client talks to and how it signs: the build's own
// service (its base URL and signing constant), or the service this device was
// paired with (its base URL, a device id and a device key). The shell keeps
// the pairing; the page asks for it once at start (`pairing.state`) and keeps
// the key in memory only.
import { SERVICE_BASE_URL, SIGNING_CONSTANT } from '../config.js'
import { IN_SHELL, invoke } from './bridge.js'

/**
 * What the page works with, from the shell's pairing state and the build's settings.
 * @param {object|null} state  the answer of `pairing.state`, or null outside the shell
 * @param {{baseUrl: string, signingConstant: string}} build
 * @returns {{baseUrl: string, signingKey: string, deviceId: string, paired: boolean, builtIn: boolean, needsPairing: boolean, serviceName: string}}
 */
export function connectionFrom(state, build) {
  const builtIn = state ? !!state.builtIn : build.baseUrl !== ''
  if (state?.paired && state.serviceBaseUrl && state.deviceId && state.deviceKey) {
    return {
      baseUrl: String(state.serviceBaseUrl).replace(/\/+$/, ''),
      signingKey: String(state.deviceKey),
      deviceId: String(state.deviceId),
      paired: true,
      builtIn,
      needsPairing: false,
      serviceName: String(state.serviceName ?? ''),
    }
  }
  const usable = builtIn && build.baseUrl !== ''
  return {
    baseUrl: usable ? build.baseUrl.replace(/\/+$/, '') : '',
    signingKey: usable ? build.signingConstant : '',
    deviceId: '',
    paired: false,
    builtIn,
    needsPairing: !usable,
    serviceName: '',
  }
}

const BUILD = { baseUrl: SERVICE_BASE_URL, signingConstant: SIGNING_CONSTANT }

let current = connectionFrom(null, BUILD)
let loading = null

/** The connection in force (the build's until `loadConnection` has answered). */
export function currentConnection() {
  return current
}

/**
 * Asks the shell once for the pairing; later calls share the answer. Outside
 * the shell the build's settings hold. A shell that cannot answer leaves the
 * build's settings in force (with a line in the console).
 */
export function loadConnection(ask = IN_SHELL ? () => invoke('pairing.state') : null) {
  if (!loading) {
    loading = (ask ? Promise.resolve().then(ask) : Promise.resolve(null))
      .then((state) => {
        current = connectionFrom(state ?? null, BUILD)
      })
      .catch((err) => {
        console.warn('[pairing] pairing.state failed:', err?.message ?? err)
      })
      .then(() => current)
  }
  return loading
}

/** Forgets the answer, so that the next `loadConnection` asks again (tests, and after a new pairing). */
export function resetConnection() {
  loading = null
  current = connectionFrom(null, BUILD)
}

/**
 * Pairs with a family service through the shell. Resolves once the shell has
 * stored the pairing; rejects with an error whose message is the shell's code
 * (PAIRING_CODE_WRONG, PAIRING_UNREACHABLE, …).
 */
export async function pairWithService({ address, code, deviceName }) {
  const args = { address: String(address).trim(), code: String(code).trim() }
  if (deviceName) args.deviceName = deviceName
  await invoke('pairing.pair', args)
  resetConnection()
  return loadConnection()
}

/** Forgets this device's pairing in the shell; the page then needs pairing again. */
export async function forgetPairing() {
  try {
    await invoke('pairing.forget')
  } finally {
    resetConnection()
    await loadConnection()
  }
}

/** Services announced on the local network, or [] where discovery does not run. */
export async function discoverServices() {
  try {
    const found = await invoke('pairing.discover')
    return Array.isArray(found) ? found : []
  } catch {
    return []
  }
}
