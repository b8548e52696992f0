import { describe, expect, it, vi } from 'vitest'
import { ApiError } from './client.js'
import { MESSAGES_BY_CODE, UNREACHABLE, errorCodeOf, friendlyMessage, reportFailure } from './friendlyErrors.js'

const FALLBACK = '加载失败～'

describe('friendlyMessage', () => {
  it.each([
    ['a service code in statusMessage', new ApiError('INVALID_SIGNATURE', 403, 'INVALID_SIGNATURE'), MESSAGES_BY_CODE.INVALID_SIGNATURE],
    ['a code with details', new ApiError('REQUEST_EXPIRED, skew 9s', 403, 'REQUEST_EXPIRED, skew 9s'), MESSAGES_BY_CODE.REQUEST_EXPIRED],
    ['a code field (the pairing answers)', Object.assign(new ApiError('x', 401), { code: 'DEVICE_UNPAIRED' }), MESSAGES_BY_CODE.DEVICE_UNPAIRED],
    ['a shell code as the rejection text', new Error('PAIRING_CERTIFICATE_CHANGED'), MESSAGES_BY_CODE.PAIRING_CERTIFICATE_CHANGED],
    ['a wrong passcode', new ApiError('INVALID_PASSCODE', 401, 'INVALID_PASSCODE'), MESSAGES_BY_CODE.INVALID_PASSCODE],
    ['an unknown code with status 500', new ApiError('DB_LOCKED', 500, 'DB_LOCKED'), '家里的服务器有点累了，等一下再试试吧～'],
    ['a 502 with an HTML body', new ApiError('请求失败 (502)', 502), '家里的服务器有点累了，等一下再试试吧～'],
    ['a 404', new ApiError('NOT_FOUND', 404), MESSAGES_BY_CODE.NOT_FOUND],
    ['an unknown code with a 400', new ApiError('BAD_THING', 400, 'BAD_THING'), FALLBACK],
    ['a transport failure of the shell', new Error('Could not connect: Connection refused'), UNREACHABLE],
    ['a transport failure of the browser', new TypeError('Failed to fetch'), UNREACHABLE],
  ])('%s', (_, error, shown) => {
    expect(friendlyMessage(error, FALLBACK)).toBe(shown)
  })

  it('never shows a code for any known code', () => {
    for (const code of Object.keys(MESSAGES_BY_CODE)) {
      const shown = friendlyMessage(new ApiError(code, 400, code))
      expect(shown).not.toMatch(/[A-Z_]{3,}/)
      expect(shown).toMatch(/[\u4e00-\u9fff]/)
    }
  })
})

describe('errorCodeOf', () => {
  it('reads the code from a code field, a statusMessage or the text, and nothing from prose', () => {
    expect(errorCodeOf({ code: 'PAIRING_CODE_WRONG' })).toBe('PAIRING_CODE_WRONG')
    expect(errorCodeOf({ statusMessage: 'REQUEST_EXPIRED, late' })).toBe('REQUEST_EXPIRED')
    expect(errorCodeOf(new Error('Connection refused'))).toBe('')
    expect(errorCodeOf(null)).toBe('')
  })
})

describe('reportFailure', () => {
  it('sends the code to the console and gives back the sentence', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(reportFailure('home', new ApiError('INVALID_SIGNATURE', 403, 'INVALID_SIGNATURE'))).toBe(MESSAGES_BY_CODE.INVALID_SIGNATURE)
    expect(warn).toHaveBeenCalledWith('[home]', 'INVALID_SIGNATURE', 'INVALID_SIGNATURE')
    reportFailure('home', new Error('Connection refused'))
    expect(warn).toHaveBeenLastCalledWith('[home]', 'TRANSPORT', 'Connection refused')
  })
})
