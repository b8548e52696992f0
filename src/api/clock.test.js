import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { apiRequest } from './client.js'
import { discardClockSync, ensureClockSynced, getClockOffsetMs, serverNow } from './clock.js'
import { fakeService, jsonResponse } from './fakeService.testutil.js'

describe('server clock', () => {
  beforeEach(() => discardClockSync())
  afterEach(() => vi.unstubAllGlobals())

  it('takes the service time for the midpoint of the round trip', async () => {
    // Local clock reads 1000 before and 1400 after; the service says 121200.
    const now = vi.spyOn(Date, 'now').mockReturnValueOnce(1000).mockReturnValueOnce(1400)
    const service = fakeService({ time: () => jsonResponse({ now: 121_200 }) })
    vi.stubGlobal('fetch', service.fetch)
    await expect(ensureClockSynced()).resolves.toBe(120_000)
    expect(getClockOffsetMs()).toBe(120_000)
    now.mockReturnValue(5000)
    expect(serverNow()).toBe(125_000)
    const [req] = service.timeRequests
    expect(req.init.headers).toBeUndefined()
  })

  it.each([
    ['a text of digits', () => jsonResponse({ now: '1700000000000' })],
    ['a non-finite number', () => jsonResponse('{"now": 1e999}')],
    ['no JSON', () => new Response('<html>', { status: 200 })],
    ['status 500', () => jsonResponse({ now: Date.now() + 60_000 }, 500)],
    ['a failed transport', () => Promise.reject(new TypeError('Failed to fetch'))],
  ])('a time answer with %s leaves the offset at 0 and resolves', async (_, time) => {
    vi.stubGlobal('fetch', fakeService({ time: () => jsonResponse({ now: Date.now() + 90_000 }) }).fetch)
    await ensureClockSynced()
    expect(getClockOffsetMs()).toBeGreaterThan(80_000)
    discardClockSync()
    const service = fakeService({ time })
    vi.stubGlobal('fetch', service.fetch)
    await expect(ensureClockSynced()).resolves.toBe(0)
    expect(getClockOffsetMs()).toBe(0)
    // The outcome stands: no new time request until it is discarded.
    await ensureClockSynced()
    expect(service.timeRequests).toHaveLength(1)
  })

  it('a failed synchronisation does not stop the signed request waiting for it', async () => {
    const service = fakeService({
      time: () => jsonResponse({}, 500),
      handle: () => jsonResponse({ items: [] }),
    })
    vi.stubGlobal('fetch', service.fetch)
    await expect(apiRequest('/api/kids/collections')).resolves.toEqual({ items: [] })
    const ts = Number(service.requests[0].headers['X-Timestamp'])
    expect(Math.abs(ts - Date.now())).toBeLessThan(5000)
  })

  it('ten requests started together cause one time request', async () => {
    let release
    const gate = new Promise((resolve) => (release = resolve))
    const service = fakeService({
      time: async () => {
        await gate
        return jsonResponse({ now: Date.now() + 120_000 })
      },
    })
    vi.stubGlobal('fetch', service.fetch)
    const all = Promise.all(Array.from({ length: 10 }, (_, i) => apiRequest('/api/kids/episodes/' + i + '/play')))
    await vi.waitFor(() => expect(service.timeRequests).toHaveLength(1))
    expect(service.requests).toHaveLength(0)
    release()
    await all
    expect(service.timeRequests).toHaveLength(1)
    expect(service.requests).toHaveLength(10)
    for (const req of service.requests) {
      expect(Number(req.headers['X-Timestamp']) - Date.now()).toBeGreaterThan(110_000)
    }
  })
})
