import { afterEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter, loginGuard, pairingGuard, prefetchPages, routeData } from './router.js'
import * as api from './api/endpoints.js'

vi.mock('./api/endpoints.js', () => ({
  loadCollection: vi.fn(() => Promise.resolve({})),
  loadEpisodePlay: vi.fn(() => Promise.resolve({})),
  loadFamily: vi.fn(() => Promise.resolve({})),
}))

// The video page's module loads only when a test lets it.
let releaseVideoPage = () => {}
const videoPageLoaded = new Promise((resolve) => (releaseVideoPage = resolve))
vi.mock('./pages/video/VideoPage.vue', async () => {
  await videoPageLoaded
  return { default: { render: () => null } }
})

const musicPage = { name: 'MusicPageStandIn', render: () => null }
vi.mock('./pages/music/MusicPage.vue', () => ({ default: musicPage }))

const TOKEN_KEY = 'pavoli_family_token'

describe('login guard', () => {
  it.each([
    ['home', false, { name: 'login' }],
    ['collection', false, { name: 'login' }],
    ['book', false, { name: 'login' }],
    ['login', false, true],
    ['login', true, { name: 'home' }],
    ['home', true, true],
    ['play-music', true, true],
  ])('to %s with session %s gives %j', (name, hasSession, expected) => {
    expect(loginGuard({ name, meta: {} }, hasSession)).toEqual(expected)
  })
})

describe('pairing and parents guard', () => {
  it.each([
    ['home', {}, { needsPairing: true }, { name: 'pairing' }],
    ['login', {}, { needsPairing: true }, { name: 'pairing' }],
    ['pairing', { noSession: true }, { needsPairing: true }, true],
    ['pairing', { noSession: true }, { needsPairing: false }, true],
    ['home', {}, { needsPairing: false }, true],
    ['parents', { parents: true }, { needsPairing: false, parentsAccess: false }, { name: 'home' }],
    ['parents', { parents: true }, { needsPairing: false, parentsAccess: true }, true],
    ['parents', { parents: true }, { needsPairing: true, parentsAccess: true }, { name: 'pairing' }],
  ])('to %s (%j) with %j gives %j', (name, meta, state, expected) => {
    expect(pairingGuard({ name, meta }, state)).toEqual(expected)
  })

  it('lets "pairing" through without a family session', () => {
    expect(loginGuard({ name: 'pairing', meta: { noSession: true } }, false)).toBe(true)
  })
})

describe('router', () => {
  afterEach(() => localStorage.clear())

  async function landOn(path) {
    const router = createAppRouter(createMemoryHistory())
    await router.push(path)
    return router.currentRoute.value
  }

  it('sends an unknown route to "/" and from there, without a token, to login', async () => {
    expect((await landOn('/no/such/place')).name).toBe('login')
  })

  it('sends login to home while a token is stored, and lets other routes through', async () => {
    localStorage.setItem(TOKEN_KEY, 'tok')
    expect((await landOn('/login')).name).toBe('home')
    const route = await landOn('/music/ocean-songs/12?auto=1')
    expect(route.name).toBe('play-music')
    expect(route.params).toEqual({ slug: 'ocean-songs', id: '12' })
    expect(route.query.auto).toBe('1')
  })

  it('keeps the current page when a page module fails to load', async () => {
    localStorage.setItem(TOKEN_KEY, 'tok')
    const errors = vi.spyOn(console, 'error').mockImplementation(() => {})
    const router = createAppRouter(createMemoryHistory())
    router.addRoute({ path: '/broken', name: 'broken', component: () => Promise.reject(new Error('chunk gone')) })
    await router.push('/')
    await router.push('/broken').catch(() => {})
    expect(router.currentRoute.value.name).toBe('home')
    expect(errors).toHaveBeenCalled()
  })
})

describe('service answers a page needs', () => {
  afterEach(() => {
    localStorage.clear()
    vi.clearAllMocks()
  })

  it.each([
    [{ name: 'play', params: { slug: 'pig', id: '7' } }, { collection: 'pig', family: true }],
    [{ name: 'play-music', params: { slug: 'songs', id: '3' } }, { collection: 'songs', family: true }],
    [{ name: 'book', params: { slug: 'books', id: '9' } }, { episode: '9' }],
    [{ name: 'collection', params: { slug: 'pig' } }, { collection: 'pig' }],
    [{ name: 'home', params: {} }, null],
    [{ name: 'play', params: { slug: '', id: '7' } }, null],
  ])('%j needs %j', (to, expected) => {
    expect(routeData(to)).toEqual(expected)
  })

  it('a direct address to a player starts its requests before the page module has loaded', async () => {
    localStorage.setItem(TOKEN_KEY, 'tok')
    const router = createAppRouter(createMemoryHistory())
    const navigation = router.push('/play/pig/7')
    await vi.waitFor(() => expect(api.loadCollection).toHaveBeenCalledWith('pig'))
    expect(api.loadFamily).toHaveBeenCalled()
    expect(router.currentRoute.value.name).not.toBe('play') // the module is still loading
    releaseVideoPage()
    await navigation
    expect(router.currentRoute.value.name).toBe('play')
    // once (a navigation of an earlier test may land its own late call here)
    expect(api.loadCollection.mock.calls.filter(([slug]) => slug === 'pig')).toHaveLength(1)
  })

  it('asks nothing without a family session', async () => {
    const router = createAppRouter(createMemoryHistory())
    await router.push('/collection/pig')
    expect(router.currentRoute.value.name).toBe('login')
    expect(api.loadCollection).not.toHaveBeenCalled()
  })
})

describe('pages fetched ahead', () => {
  it('leave their route holding the loaded page, so that a tap has nothing to load', async () => {
    const router = createAppRouter(createMemoryHistory())
    const record = () => router.getRoutes().find((r) => r.name === 'play-music')
    expect(typeof record().components.default).toBe('function') // loaded on demand
    prefetchPages(['play-music', 'no-such-page'], router)
    await vi.waitFor(() => expect(record().components.default).toBe(musicPage))
  })
})
