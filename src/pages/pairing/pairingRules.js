// The pairing form's rules: what may be typed, and what is checked before the
// shell is asked (the shell checks the address itself).
export const CODE_LENGTH = 6

/** Keeps the digits of a typed code, at most six. */
export function cleanCode(text) {
  return String(text ?? '').replace(/[^0-9]/g, '').slice(0, CODE_LENGTH)
}

/**
 * The code of what is wrong with the form, or '' when it may be sent.
 * @returns {'' | 'PAIRING_ADDRESS_INVALID' | 'PAIRING_CODE_INVALID'}
 */
export function formProblem({ address, code }) {
  if (!String(address ?? '').trim()) return 'PAIRING_ADDRESS_INVALID'
  if (!/^[0-9]{6}$/.test(String(code ?? ''))) return 'PAIRING_CODE_INVALID'
  return ''
}

/** A service found on the network, as an address the form takes: "https://host:port". */
export function foundAddress(service) {
  const host = String(service?.host ?? service?.address ?? '')
  const port = Number(service?.port)
  if (!host || !Number.isInteger(port) || port <= 0 || port > 65535) return ''
  return `https://${host.includes(':') ? `[${host}]` : host}:${port}`
}

/** The device's name as the parents' page lists it. */
export function defaultDeviceName(nav = globalThis.navigator) {
  const ua = String(nav?.userAgent ?? '')
  if (/android/i.test(ua)) return '暖豆（安卓）'
  if (/linux/i.test(ua)) return '暖豆（电脑）'
  return '暖豆'
}
