import { describe, expect, it } from 'vitest'
import { cleanCode, foundAddress, formProblem } from './pairingRules.js'

describe('pairing form rules', () => {
  it.each([
    ['123456', '123456'],
    [' 12 34 56 ', '123456'],
    ['1234567', '123456'],
    ['12a3', '123'],
    [null, ''],
  ])('code %j is kept as %j', (typed, kept) => expect(cleanCode(typed)).toBe(kept))

  it.each([
    [{ address: '', code: '123456' }, 'PAIRING_ADDRESS_INVALID'],
    [{ address: '   ', code: '123456' }, 'PAIRING_ADDRESS_INVALID'],
    [{ address: 'https://192.168.1.5:8787', code: '12345' }, 'PAIRING_CODE_INVALID'],
    [{ address: 'https://192.168.1.5:8787', code: '12345a' }, 'PAIRING_CODE_INVALID'],
    [{ address: '192.168.1.5:8787', code: '123456' }, ''],
  ])('%j → %j', (form, problem) => expect(formProblem(form)).toBe(problem))

  it.each([
    [{ host: '192.168.1.5', port: 8787 }, 'https://192.168.1.5:8787'],
    [{ address: 'fe80::1', port: 8787 }, 'https://[fe80::1]:8787'],
    [{ host: 'nas.local', port: 0 }, ''],
    [{ port: 8787 }, ''],
  ])('found %j → %j', (service, address) => expect(foundAddress(service)).toBe(address))
})
