import { afterEach, describe, expect, it, vi } from 'vitest'
import { createMemoryHistory } from 'vue-router'
import { createAppRouter, loginGuard } from './router.js'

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
