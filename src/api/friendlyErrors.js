// Words for people: what a child (or a parent at the child's screen) reads when
// something fails. Codes and transport texts never reach the screen; they go to
// the console with a bracketed tag.

export const UNREACHABLE = '连不上家里的服务器啦，请爸爸妈妈看看～'
export const SOMETHING_WRONG = '出了点小状况，请爸爸妈妈看看～'

// Service and shell codes → the sentence shown.
export const MESSAGES_BY_CODE = {
  INVALID_PASSCODE: '口令好像不对，再问问爸爸妈妈吧～',
  INVALID_SIGNATURE: '这台设备和家里的服务器还没配好对，请爸爸妈妈看看～',
  REQUEST_EXPIRED: '电脑的时间好像不太对，请爸爸妈妈看看～',
  DEVICE_UNPAIRED: '这台设备已经解除配对啦，请爸爸妈妈重新连接～',
  UNAUTHORIZED: '请重新输入口令哦～',
  NOT_FOUND: '这里什么都没有找到呢～',
  TOO_MANY_REQUESTS: '点得太快啦，休息一下再试试～',
  PAIRING_ADDRESS_INVALID: '地址好像写错了，请照着家长中心「连接新设备」里的地址填～',
  PAIRING_INSECURE_ADDRESS: '这个地址不安全，请用家长中心里以 https:// 开头的地址～',
  PAIRING_UNREACHABLE: '连不上这个地址，请看看服务器开着没有、是不是在同一个网络里～',
  PAIRING_CODE_EXPIRED: '配对码过期或者用完啦，请在家长中心重新生成一个～',
  PAIRING_PROOF_FAILED: '配对码不对，或者这不是你家的服务器，请再核对一下～',
  PAIRING_CODE_WRONG: '配对码不对哦，请再核对一下～',
  PAIRING_CERTIFICATE_CHANGED: '家里服务器的证书变了，为了安全先停下啦，请爸爸妈妈重新配对～',
  PAIRING_CODE_INVALID: '配对码是六位数字哦～',
}

// HTTP statuses without a known code → the sentence shown.
function messageForStatus(status) {
  if (status === 401) return MESSAGES_BY_CODE.UNAUTHORIZED
  if (status === 404) return MESSAGES_BY_CODE.NOT_FOUND
  if (status === 429) return MESSAGES_BY_CODE.TOO_MANY_REQUESTS
  if (status >= 500) return '家里的服务器有点累了，等一下再试试吧～'
  return null
}

const CODE_PATTERN = /^[A-Z][A-Z0-9_]{2,}$/

/** The code an error carries: a service code, a shell code, or '' for none. */
export function errorCodeOf(error) {
  for (const candidate of [error?.code, String(error?.statusMessage ?? '').split(',')[0].trim(), error?.message]) {
    const text = typeof candidate === 'string' ? candidate.trim() : ''
    if (CODE_PATTERN.test(text)) return text
  }
  return ''
}

/**
 * The sentence for a failure. An error with no HTTP status and no code is a
 * transport failure (no network, server down, refused by the shell).
 * @param {unknown} error
 * @param {string} [fallback]  the page's own sentence for an unknown failure
 */
export function friendlyMessage(error, fallback = SOMETHING_WRONG) {
  const code = errorCodeOf(error)
  if (code && MESSAGES_BY_CODE[code]) return MESSAGES_BY_CODE[code]
  const status = Number(error?.status)
  if (Number.isInteger(status) && status > 0) return messageForStatus(status) ?? fallback
  if (!code && error) return UNREACHABLE
  return fallback
}

/** Writes the failure's code and text to the console under `tag`; returns the sentence to show. */
export function reportFailure(tag, error, fallback = SOMETHING_WRONG) {
  const code = errorCodeOf(error) || (error?.status ? `HTTP ${error.status}` : 'TRANSPORT')
  console.warn(`[${tag}]`, code, error?.message ?? String(error ?? ''))
  return friendlyMessage(error, fallback)
}
