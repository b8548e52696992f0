import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { createUpdateFlow, UP_TO_DATE, UPDATE_WITHDRAWN } from './updateState.js'
import { fakeHost, LINUX_UA, shellHandlers, versionsFetch } from './updateTestHost.testutil.js'

const LATEST = { latest: { 'linux-x86_64': { version: '0.1.32' }, 'linux-aarch64': { version: '0.1.40', notes: 'n' } } }

function flowWith({ handlers = shellHandlers(), fetch = versionsFetch(LATEST), ua = LINUX_UA, bridge } = {}) {
  const host = bridge === null ? null : fakeHost(handlers)
  const flow = createUpdateFlow({ bridge: host, fetch, userAgent: () => ua })
  return { host, fetch, flow }
}

describe('findUpdate', () => {
  it('offers the newest release for this platform from the versions endpoint', async () => {
    const { flow, fetch } = flowWith()
    expect(await flow.findUpdate()).toEqual({ version: '0.1.40', notes: 'n', mandatory: false, currentVersion: '0.1.31' })
    expect(fetch.mock.calls[0][0]).toMatch(/\/api\/versions$/)
  })

  it('swallows every failure and gives nothing', async () => {
    const cases = [
      flowWith({ fetch: versionsFetch(LATEST, 500) }),
      flowWith({ fetch: vi.fn(async () => Promise.reject(new Error('offline'))) }),
      flowWith({ fetch: vi.fn(async () => ({ ok: true, json: async () => Promise.reject(new SyntaxError('bad')) })) }),
      flowWith({ handlers: shellHandlers({ 'app.version': () => Promise.reject(new Error('denied')) }) }),
      flowWith({ fetch: versionsFetch({}) }),
      flowWith({ bridge: null }),
    ]
    for (const { flow } of cases) expect(await flow.findUpdate()).toBeNull()
  })

  it('asks for the mobile target and reads its one release on a phone host', async () => {
    const fetch = versionsFetch({ release: { version: '2.0.0', url: 'https://h/app.apk' } })
    const { flow } = flowWith({ fetch, ua: 'Mozilla/5.0 (Linux; Android 14)' })
    expect(await flow.findUpdate()).toMatchObject({ version: '2.0.0', downloadUrl: 'https://h/app.apk' })
    expect(fetch.mock.calls[0][0]).toMatch(/\/api\/versions\?target=android$/)
  })
})

describe('checks', () => {
  beforeEach(() => vi.useFakeTimers())
  afterEach(() => vi.useRealTimers())

  it('a manual check without an update shows the up-to-date toast for 2200 ms', async () => {
    const { flow } = flowWith({ fetch: versionsFetch({ latest: {} }) })
    const running = flow.checkUpdateManually()
    expect(flow.updateChecking.value).toBe(true)
    await running
    expect(flow.updateChecking.value).toBe(false)
    expect(flow.toastText.value).toBe(UP_TO_DATE)
    vi.advanceTimersByTime(2199)
    expect(flow.toastText.value).toBe(UP_TO_DATE)
    vi.advanceTimersByTime(1)
    expect(flow.toastText.value).toBe('')
  })

  it('one manual check at a time, none while the dialog is shown; dismissing keeps the offer', async () => {
    const { flow, fetch } = flowWith()
    const first = flow.checkUpdateManually()
    await flow.checkUpdateManually()
    await first
    expect(fetch).toHaveBeenCalledTimes(1)
    expect(flow.dialogShown.value).toBe(true)
    expect(flow.updateDismissed.value).toBe(false)
    await flow.checkUpdateManually()
    expect(fetch).toHaveBeenCalledTimes(1)
    flow.hideDialog()
    expect(flow.updateDismissed.value).toBe(true)
    await flow.checkUpdateManually()
    expect(fetch).toHaveBeenCalledTimes(2)
    expect(flow.dialogShown.value).toBe(true)
  })

  it('outside the shell nothing is checked', async () => {
    const { flow, fetch } = flowWith({ bridge: null })
    await flow.checkUpdateSilently()
    await flow.checkUpdateManually()
    expect(fetch).not.toHaveBeenCalled()
    expect(flow.toastText.value).toBe('')
  })
})

describe('installUpdate', () => {
  it('checks, downloads with progress, releases the handle and relaunches', async () => {
    const { flow, host } = flowWith()
    const events = []
    await flow.installUpdate({ version: '0.2.0' }, (ev) => events.push(ev))
    expect(events).toEqual([
      { event: 'started', total: 200 },
      { event: 'progress', chunk: 100 },
      { event: 'progress', chunk: 100 },
      { event: 'finished' },
    ])
    expect(host.calls).toEqual(['updater.check', 'updater.downloadAndInstall', 'resources.close', 'process.restart'])
    const downloadArgs = host.invoke.mock.calls.find(([c]) => c === 'updater.downloadAndInstall')[1]
    expect(JSON.parse(JSON.stringify(downloadArgs))).toEqual({ onEvent: expect.stringMatching(/^__CHANNEL__:\d+$/), rid: 7 })
    expect(host.callbacks.size).toBe(0)
  })

  it('fails when the feed no longer offers the update', async () => {
    const { flow, host } = flowWith({ handlers: shellHandlers({ 'updater.check': () => null }) })
    await expect(flow.installUpdate({ version: '0.2.0' })).rejects.toThrow(UPDATE_WITHDRAWN)
    expect(host.calls).toEqual(['updater.check'])
  })

  it('a failed download does not relaunch but still releases the handle', async () => {
    const failing = shellHandlers({
      'updater.downloadAndInstall': () => Promise.reject(new Error('signature verification failed')),
    })
    const { flow, host } = flowWith({ handlers: failing })
    await expect(flow.installUpdate({ version: '0.2.0' })).rejects.toThrow('signature verification failed')
    expect(host.calls).toEqual(['updater.check', 'updater.downloadAndInstall', 'resources.close'])
  })
})
