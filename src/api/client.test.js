import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { SERVICE_BASE_URL } from '../config.js'
import { apiRequest, openServicePage } from './client.js'
import { discardClockSync } from './clock.js'
import { fakeService, jsonResponse } from './fakeService.testutil.js'
import { getStoredFamily, hasFamilySession, saveFamilySession } from './session.js'

const bridge = vi.hoisted(() => ({ inShell: false, invoke: null }))
vi.mock('./bridge.js', () => ({
  get IN_SHELL() {
    return bridge.inShell
  },
  invoke: (...args) => bridge.invoke(...args),
}))

function stubService(options) {
  const service = fakeService(options)
  vi.stubGlobal('fetch', service.fetch)
  return service
}

beforeEach(() => {
  discardClockSync()
  localStorage.clear()
  location.hash = '#/'
  bridge.inShell = false
})
afterEach(() => vi.unstubAllGlobals())

describe('apiRequest', () => {
  it('sends JSON content type, signature and bearer token to the service URL', async () => {
    saveFamilySession('tok-1', '小豆')
    const service = stubService({ handle: () => jsonResponse({ family: { id: 1 } }) })
    await expect(apiRequest('/api/kids/family')).resolves.toEqual({ family: { id: 1 } })
    const [req] = service.requests
    expect(req.url).toBe(SERVICE_BASE_URL.replace(/\/$/, '') + '/api/kids/family')
    expect(req.init.method).toBe('GET')
    expect(Object.keys(req.headers)).toEqual([
      'Content-Type', 'X-Client-Type', 'X-Timestamp', 'X-Nonce', 'X-Sign', 'Authorization',
    ])
    expect(req.headers['Content-Type']).toBe('application/json')
    expect(req.headers.Authorization).toBe('Bearer tok-1')
  })

  it.each([
    ['with a token, in any letter case', 'tok-2', { authorization: 'Bearer caller' }, 'Bearer tok-2'],
    ['with a token', 'tok-2', { Authorization: 'Bearer caller' }, 'Bearer tok-2'],
    ['without a token', null, { Authorization: 'Bearer caller' }, 'Bearer caller'],
  ])("the caller's Authorization header %s", async (_, token, callerHeaders, expected) => {
    if (token) saveFamilySession(token, '')
    const service = stubService()
    await apiRequest('/api/kids/collections', { headers: callerHeaders })
    const auth = Object.entries(service.requests[0].headers).filter(([k]) => k.toLowerCase() === 'authorization')
    expect(auth).toEqual([[token ? 'Authorization' : Object.keys(callerHeaders)[0], expected]])
  })

  it('lets caller headers override earlier ones and passes method and body unchanged', async () => {
    const service = stubService()
    await apiRequest('/api/kids/snapshots', { method: 'POST', body: '{"a":1}', headers: { 'X-Nonce': 'mine' } })
    const [req] = service.requests
    expect(req.init).toMatchObject({ method: 'POST', body: '{"a":1}' })
    expect(req.headers['X-Nonce']).toBe('mine')
  })

  it.each([
    [400, '{"statusMessage":"INVALID_PASSCODE"}', 'INVALID_PASSCODE'],
    [400, '{"statusMessage":"BAD_INPUT, passcode","message":"口令不对"}', 'BAD_INPUT, passcode'],
    [404, '{"message":"没有这个星球"}', '没有这个星球'],
    [404, '{"statusMessage":"","message":"没有"}', '没有'],
    [500, '{}', '请求失败 (500)'],
    [500, 'null', '请求失败 (500)'],
    [502, '<html><body>Bad Gateway</body></html>', '请求失败 (502)'],
    [401, '{"statusMessage":"REQUEST_EXPIRED, token"}', 'REQUEST_EXPIRED, token'],
    [400, '{"statusMessage":"REQUEST_EXPIRED"}', 'REQUEST_EXPIRED'],
  ])('status %i with body %s fails with "%s", without repeating', async (status, body, message) => {
    const service = stubService({ handle: () => new Response(body, { status }) })
    await expect(apiRequest('/api/kids/family')).rejects.toMatchObject({ message, status })
    expect(service.requests).toHaveLength(1)
    expect(service.timeRequests).toHaveLength(1)
  })

  it('re-synchronises the clock and repeats once after "REQUEST_EXPIRED"', async () => {
    // The service's clock is 10 minutes ahead, but the first time answer is stale.
    const skews = [0, 600_000]
    const service = stubService({
      time: () => jsonResponse({ now: Date.now() + skews.shift() }),
      handle: (req) =>
        Math.abs(Number(req.headers['X-Timestamp']) - Date.now() - 600_000) < 5_000
          ? jsonResponse({ items: [1] })
          : jsonResponse({ statusMessage: 'REQUEST_EXPIRED, skew too large' }, 403),
    })
    await expect(apiRequest('/api/kids/collections')).resolves.toEqual({ items: [1] })
    expect(service.timeRequests).toHaveLength(2)
    expect(service.requests).toHaveLength(2)
    const [first, second] = service.requests
    expect(second.headers['X-Nonce']).not.toBe(first.headers['X-Nonce'])
    expect(Number(second.headers['X-Timestamp']) - Number(first.headers['X-Timestamp'])).toBeGreaterThan(590_000)
  })

  it('a second expiry raises with the full statusMessage', async () => {
    const service = stubService({
      handle: () => jsonResponse({ statusMessage: 'REQUEST_EXPIRED, window 300s', message: 'late' }, 403),
    })
    await expect(apiRequest('/api/kids/family')).rejects.toThrow(/^REQUEST_EXPIRED, window 300s$/)
    expect(service.requests).toHaveLength(2)
    expect(service.timeRequests).toHaveLength(2)
  })

  it.each([
    ['#/', '#/login'],
    ['#/collection/abc', '#/login'],
    ['#/login', '#/login'],
    ['#/login?from=home', '#/login?from=home'],
  ])('a 401 on %s clears the session and leaves the hash at %s', async (hash, expected) => {
    saveFamilySession('old', '小豆', { id: 4 })
    location.hash = hash
    stubService({ handle: () => jsonResponse({ statusMessage: 'UNAUTHORIZED' }, 401) })
    await expect(apiRequest('/api/kids/family')).rejects.toThrow('UNAUTHORIZED')
    expect(hasFamilySession()).toBe(false)
    expect(getStoredFamily()).toBeNull()
    expect(localStorage.getItem('pavoli_family_nickname')).toBeNull()
    expect(location.hash).toBe(expected)
  })

  it('raises the transport error unchanged and does not retry', async () => {
    const failure = new TypeError('Failed to fetch')
    const service = stubService({ handle: () => Promise.reject(failure) })
    await expect(apiRequest('/api/kids/family')).rejects.toBe(failure)
    expect(service.requests).toHaveLength(1)
  })

  it('a 2xx answer that is not JSON raises the parser error; an empty one reads as null', async () => {
    stubService({ handle: () => new Response('<html>', { status: 200 }) })
    await expect(apiRequest('/api/kids/family')).rejects.toBeInstanceOf(SyntaxError)
    stubService({ handle: () => new Response(null, { status: 204 }) })
    await expect(apiRequest('/api/kids/snapshots', { method: 'POST', body: '{}' })).resolves.toBeNull()
  })
})

describe('openServicePage', () => {
  it('opens a new tab without opener in a plain browser', () => {
    const open = vi.fn()
    vi.stubGlobal('open', open)
    openServicePage('/admin/parent/families')
    expect(open).toHaveBeenCalledWith(SERVICE_BASE_URL.replace(/\/$/, '') + '/admin/parent/families', '_blank', 'noopener')
  })

  it('hands the URL to the link opener inside the shell, and tells whether a browser started', async () => {
    bridge.inShell = true
    const open = vi.fn()
    vi.stubGlobal('open', open)
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    bridge.invoke = vi.fn(async () => null)
    await expect(openServicePage('/admin/parent/families')).resolves.toBe(true)
    expect(bridge.invoke).toHaveBeenCalledWith('opener.openUrl', {
      url: SERVICE_BASE_URL.replace(/\/$/, '') + '/admin/parent/families',
    })
    bridge.invoke = vi.fn(async () => Promise.reject(new Error('OPENER_NO_BROWSER')))
    await expect(openServicePage('/admin/parent/families')).resolves.toBe(false)
    expect(open).not.toHaveBeenCalled()
  })
})
