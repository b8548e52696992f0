import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createHash } from 'node:crypto'
import { SIGNING_CONSTANT } from '../config.js'
import { discardClockSync, ensureClockSynced } from './clock.js'
import { fakeService, jsonResponse } from './fakeService.testutil.js'
import { clientType, sha256Hex, signatureHeaders } from './signing.js'

describe('clientType', () => {
  it.each([
    ['Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36', 'android'],
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)', 'ios'],
    ['Mozilla/5.0 (iPad; CPU OS 16_0 like Mac OS X)', 'ios'],
    ['SomeTV/1.0 (iOS)', 'ios'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'mac'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'win'],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
    ['Mozilla/5.0 (X11; CrOS aarch64)', 'web'],
    ['', 'web'],
  ])('%s -> %s', (userAgent, expected) => {
    expect(clientType({ userAgent })).toBe(expected)
  })

  it('is "web" without a navigator', () => {
    expect(clientType(null)).toBe('web')
  })
})

describe('sha256Hex', () => {
  it('hashes the characters as bytes', () => {
    expect(sha256Hex('abc')).toBe('ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad')
    expect(sha256Hex('')).toBe('e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855')
    // U+00E9 is the single byte 0xe9, not its two-byte UTF-8 form.
    const latin1 = createHash('sha256').update(Buffer.from([0x61, 0xe9])).digest('hex')
    expect(sha256Hex('a\u00e9')).toBe(latin1)
  })

  it('refuses characters above code 255', () => {
    expect(() => sha256Hex('ab豆')).toThrow('sha256Hex: 输入必须为 ASCII')
  })
})

describe('signatureHeaders', () => {
  beforeEach(() => {
    discardClockSync()
  })
  afterEach(() => {
    vi.unstubAllGlobals()
  })

  it('signs client type, corrected timestamp and nonce with the constant, in header order', async () => {
    const service = fakeService({ time: () => jsonResponse({ now: Date.now() + 5000 }) })
    vi.stubGlobal('fetch', service.fetch)
    const headers = await signatureHeaders()
    expect(Object.keys(headers)).toEqual(['X-Client-Type', 'X-Timestamp', 'X-Nonce', 'X-Sign'])
    const { 'X-Client-Type': type, 'X-Timestamp': ts, 'X-Nonce': nonce, 'X-Sign': sign } = headers
    expect(type).toBe(clientType())
    expect(ts).toMatch(/^\d+$/)
    expect(Number(ts) - Date.now()).toBeGreaterThan(4000)
    expect(Number(ts) - Date.now()).toBeLessThanOrEqual(5000)
    expect(nonce.startsWith(ts)).toBe(true)
    expect(nonce.length - ts.length).toBeLessThanOrEqual(8)
    expect(sign).toBe(sha256Hex(`${type}|${ts}|${nonce}|${SIGNING_CONSTANT}`))
  })

  it('gives different nonces within one millisecond', async () => {
    vi.stubGlobal('fetch', fakeService().fetch)
    await ensureClockSynced()
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000)
    const all = await Promise.all(Array.from({ length: 20 }, () => signatureHeaders()))
    expect(new Set(all.map((h) => h['X-Timestamp'])).size).toBe(1)
    expect(new Set(all.map((h) => h['X-Nonce'])).size).toBe(20)
  })
})
