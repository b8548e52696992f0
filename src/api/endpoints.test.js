import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { discardClockSync } from './clock.js'
import {
  fetchFamily,
  getCollection,
  getEpisodePlay,
  listCollections,
  reportSnapshot,
  signSnapshot,
  verifyPasscode,
} from './endpoints.js'
import { fakeService, jsonResponse } from './fakeService.testutil.js'
import { getStoredFamily } from './session.js'

let service
beforeEach(() => {
  discardClockSync()
  localStorage.clear()
  service = fakeService({ handle: () => jsonResponse({ family: { id: 9, nickname: '豆豆' }, items: [] }) })
  vi.stubGlobal('fetch', service.fetch)
})
afterEach(() => vi.unstubAllGlobals())

describe('kids endpoints', () => {
  it.each([
    ['listCollections()', () => listCollections(), 'GET', '/api/kids/collections'],
    ['listCollections("music")', () => listCollections('music'), 'GET', '/api/kids/collections?type=music'],
    ['listCollections("a&b")', () => listCollections('a&b'), 'GET', '/api/kids/collections?type=a%26b'],
    ['getCollection with spaces', () => getCollection('little bear'), 'GET', '/api/kids/collections/little%20bear'],
    ['getCollection with Chinese', () => getCollection('小熊/儿歌'), 'GET',
      '/api/kids/collections/%E5%B0%8F%E7%86%8A%2F%E5%84%BF%E6%AD%8C'],
    ['getEpisodePlay', () => getEpisodePlay(42), 'GET', '/api/kids/episodes/42/play'],
    ['signSnapshot', () => signSnapshot(), 'GET', '/api/kids/snapshots/sign'],
    ['fetchFamily', () => fetchFamily(), 'GET', '/api/kids/family'],
    ['verifyPasscode', () => verifyPasscode('123456'), 'POST', '/api/kids/verify'],
    ['reportSnapshot', () => reportSnapshot({ key: 'k', kind: 'remind', distanceCm: 20, deviceClass: 'pc' }), 'POST',
      '/api/kids/snapshots'],
  ])('%s -> %s %s', async (_, call, method, path) => {
    await call()
    const [req] = service.requests
    expect(req.init.method).toBe(method)
    expect(req.path).toBe(path)
    expect(req.headers['X-Sign']).toMatch(/^[0-9a-f]{64}$/)
  })

  it('sends the passcode and the report as JSON bodies', async () => {
    await verifyPasscode('0042')
    await expect(reportSnapshot({ key: 'k1', kind: 'pause', distanceCm: 18, deviceClass: 'pad' })).resolves.toBeUndefined()
    expect(JSON.parse(service.requests[0].init.body)).toEqual({ passcode: '0042' })
    expect(JSON.parse(service.requests[1].init.body)).toEqual({ key: 'k1', kind: 'pause', distanceCm: 18, deviceClass: 'pad' })
  })

  it('fetchFamily stores the record and returns it', async () => {
    await expect(fetchFamily()).resolves.toEqual({ id: 9, nickname: '豆豆' })
    expect(getStoredFamily()).toEqual({ id: 9, nickname: '豆豆' })
  })
})
