import { beforeEach, describe, expect, it, vi } from 'vitest'
import { reportActivity, reportAppOpen } from './activity.js'
import { discardClockSync } from './clock.js'
import { jsonResponse } from './fakeService.testutil.js'
import { hasFamilySession, saveFamilySession } from './session.js'

const shell = vi.hoisted(() => ({ inShell: true }))
vi.mock('./bridge.js', () => ({
  get IN_SHELL() {
    return shell.inShell
  },
  invoke: () => Promise.reject(new Error('no shell')),
}))

// Inside the shell every request goes through the shell's HTTP service.
const transport = vi.hoisted(() => ({ fetch: null }))
vi.mock('./transport.js', () => ({
  serviceUrl: (path) => 'http://service.test' + path,
  transportFetch: (url, init) => transport.fetch(url, init),
}))

beforeEach(() => {
  discardClockSync()
  localStorage.clear()
  location.hash = '#/'
  shell.inShell = true
})

function recordingTransport(answer) {
  const calls = []
  transport.fetch = vi.fn(async (url, init) => {
    calls.push({ url, init })
    return url.endsWith('/api/public/time') ? jsonResponse({ now: Date.now() }) : answer()
  })
  return calls
}

describe('reportActivity', () => {
  it('posts the action with its data, token first, then the signature, in the background', async () => {
    saveFamilySession('tok', '')
    const calls = recordingTransport(() => jsonResponse({ ok: true }))
    expect(reportActivity('play', { collectionId: 3, episodeId: 8 })).toBeUndefined()
    await vi.waitFor(() => expect(calls).toHaveLength(2))
    const { url, init } = calls[1]
    expect(url).toBe('http://service.test/api/kids/activity')
    expect(init.method).toBe('POST')
    expect(JSON.parse(init.body)).toEqual({ action: 'play', collectionId: 3, episodeId: 8 })
    expect(Object.keys(init.headers)).toEqual([
      'Content-Type', 'Authorization', 'X-Client-Type', 'X-Timestamp', 'X-Nonce', 'X-Sign',
    ])
    expect(init.headers.Authorization).toBe('Bearer tok')
  })

  it('ignores failures: no retry after an expiry, and a 401 keeps the session', async () => {
    saveFamilySession('tok', '')
    const unhandled = vi.fn()
    process.on('unhandledRejection', unhandled)
    try {
      const expired = recordingTransport(() => jsonResponse({ statusMessage: 'REQUEST_EXPIRED' }, 403))
      reportActivity('open_app')
      await vi.waitFor(() => expect(expired).toHaveLength(2))
      await new Promise((resolve) => setTimeout(resolve, 20))
      expect(expired).toHaveLength(2)
      const refused = recordingTransport(() => jsonResponse({ statusMessage: 'UNAUTHORIZED' }, 401))
      reportActivity('exit')
      await vi.waitFor(() => expect(refused).toHaveLength(1))
      transport.fetch = () => Promise.reject(new TypeError('Failed to fetch'))
      reportActivity('complete', { collectionId: 1, episodeId: 2 })
      await new Promise((resolve) => setTimeout(resolve, 20))
      expect(hasFamilySession()).toBe(true)
      expect(location.hash).toBe('#/')
      expect(unhandled).not.toHaveBeenCalled()
    } finally {
      process.off('unhandledRejection', unhandled)
    }
  })

  it('sends nothing in a plain browser', async () => {
    shell.inShell = false
    const calls = recordingTransport(() => jsonResponse({}))
    reportActivity('open_app')
    await new Promise((resolve) => setTimeout(resolve, 20))
    expect(calls).toHaveLength(0)
  })

  it('reports the opening of the app once per start, and again for the family after an exit', async () => {
    saveFamilySession('tok', '')
    const calls = recordingTransport(() => jsonResponse({ ok: true }))
    const opens = () => calls.filter((c) => c.init?.body?.includes('"open_app"')).length
    reportAppOpen()
    reportAppOpen() // back on the home page
    await vi.waitFor(() => expect(opens()).toBe(1))
    reportActivity('exit')
    reportAppOpen()
    reportAppOpen()
    await vi.waitFor(() => expect(opens()).toBe(2))
    await new Promise((resolve) => setTimeout(resolve, 20))
    expect(opens()).toBe(2)
    expect(sessionStorage.getItem('pavoli.appOpened')).toBe('1')
  })
})
