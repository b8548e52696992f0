import { afterEach, describe, expect, it, vi } from 'vitest'
import { SERVICE_BASE_URL } from '../config.js'

const shell = vi.hoisted(() => ({ inShell: false, fetch: null }))
vi.mock('./bridge.js', () => ({
  get IN_SHELL() {
    return shell.inShell
  },
  invoke: () => Promise.reject(new Error('no shell')),
}))
vi.mock('./shellFetch.js', () => ({ shellFetch: (...args) => shell.fetch(...args) }))

const { serviceUrl, transportFetch } = await import('./transport.js')

afterEach(() => vi.unstubAllGlobals())

describe('transport', () => {
  it('appends the path to the base URL without its trailing "/"', () => {
    expect(serviceUrl('/api/public/time')).toBe(SERVICE_BASE_URL.replace(/\/+$/, '') + '/api/public/time')
    expect(serviceUrl('/api/public/time')).not.toContain('//api')
  })

  it.each([
    ['inside the shell', true, 'shell'],
    ['in a plain browser', false, 'browser'],
  ])('%s uses the %s transport with the request unchanged', async (_, inShell, expected) => {
    shell.inShell = inShell
    const answer = new Response('{}')
    shell.fetch = vi.fn(async () => answer)
    const browserFetch = vi.fn(async () => answer)
    vi.stubGlobal('fetch', browserFetch)
    const init = { method: 'POST', headers: { 'X-Nonce': 'n' }, body: '{"a":1}' }
    await expect(transportFetch('http://service.test/x', init)).resolves.toBe(answer)
    const used = expected === 'shell' ? shell.fetch : browserFetch
    const unused = expected === 'shell' ? browserFetch : shell.fetch
    expect(used).toHaveBeenCalledWith('http://service.test/x', init)
    expect(unused).not.toHaveBeenCalled()
  })
})
