import { flushPromises, mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import UpdateChecker from './UpdateChecker.vue'
import { createUpdateFlow } from './updateState.js'
import { fakeHost, LINUX_UA, shellHandlers, versionsFetch } from './updateTestHost.testutil.js'
import { requestTvStartFocus } from '../pages/tvFocus.js'

vi.mock('../pages/tvFocus.js', () => ({ requestTvStartFocus: vi.fn(() => true) }))

beforeEach(() => {
  vi.useFakeTimers()
  requestTvStartFocus.mockClear()
})
afterEach(() => vi.useRealTimers())

function setup({ entry = { version: '0.2.0', notes: '修好了小熊\n更快啦' }, handlers = shellHandlers(), ua = LINUX_UA } = {}) {
  const host = fakeHost(handlers)
  const fetch = versionsFetch({ latest: { 'linux-x86_64': entry } })
  const flow = createUpdateFlow({ bridge: host, fetch, userAgent: () => ua })
  const wrapper = mount(UpdateChecker, { props: { flow } })
  return { host, fetch, flow, wrapper }
}

async function showDialog(ctx) {
  await vi.advanceTimersByTimeAsync(4000)
  await flushPromises()
  expect(ctx.wrapper.find('.update-card').exists()).toBe(true)
}

const text = (wrapper, sel) => wrapper.find(sel).text()

describe('update dialog', () => {
  it('appears 4 s after mount with the offer, and "later" keeps it known', async () => {
    const ctx = setup()
    await vi.advanceTimersByTimeAsync(3999)
    expect(ctx.fetch).not.toHaveBeenCalled()
    await showDialog(ctx)
    const { wrapper, flow } = ctx
    expect(text(wrapper, '.update-title')).toBe('星球有新礼物啦！')
    expect(text(wrapper, '.update-versions')).toBe('v0.2.0 · 现在是 v0.1.31')
    expect(wrapper.find('.update-notes').element.textContent).toBe('修好了小熊\n更快啦')
    expect(wrapper.find('.update-overlay').attributes()).toHaveProperty('data-tv-layer')
    await wrapper.find('.update-later').trigger('click')
    expect(wrapper.find('.update-card').exists()).toBe(false)
    expect(flow.updateDismissed.value).toBe(true)
    wrapper.unmount()
  })

  it('a mandatory update has a badge, no "later", and ignores the backdrop', async () => {
    const ctx = setup({ entry: { version: '0.2.0', mandatory: true } })
    await showDialog(ctx)
    const { wrapper } = ctx
    expect(text(wrapper, '.update-badge')).toBe('必须更新')
    expect(wrapper.find('.update-later').exists()).toBe(false)
    expect(wrapper.find('.update-notes').exists()).toBe(false)
    await wrapper.find('.update-overlay').trigger('click')
    expect(wrapper.find('.update-card').exists()).toBe(true)
    wrapper.unmount()
  })

  it('shows the download progress, never 100 % while downloading, then finishes and relaunches', async () => {
    let feed
    const handlers = shellHandlers({
      'updater.downloadAndInstall': ({ onEvent }, host) =>
        new Promise((resolve) => {
          feed = { onEvent, host, resolve }
        }),
    })
    const ctx = setup({ handlers })
    await showDialog(ctx)
    const { wrapper, host } = ctx
    await wrapper.find('.update-now').trigger('click')
    await flushPromises()
    expect(text(wrapper, '.update-progress__text')).toBe('正在拆礼物 0%')
    expect(wrapper.find('.update-actions').exists()).toBe(false)
    const fn = host.callbacks.get(feed.onEvent.id)
    fn({ index: 0, message: { event: 'Started', data: { contentLength: 1000 } } })
    fn({ index: 1, message: { event: 'Progress', data: { chunkLength: 996 } } })
    await flushPromises()
    expect(text(wrapper, '.update-progress__text')).toBe('正在拆礼物 99%')
    expect(wrapper.find('.update-bar__fill').attributes('style')).toContain('width: 99%')
    fn({ index: 2, message: { event: 'Progress', data: { chunkLength: 4 } } })
    await flushPromises()
    expect(text(wrapper, '.update-progress__text')).toBe('正在拆礼物 99%')
    fn({ index: 3, message: { event: 'Finished' } })
    fn({ index: 4, end: true })
    await flushPromises()
    expect(text(wrapper, '.update-progress__text')).toBe('礼物包好啦，马上回来…')
    expect(wrapper.find('.update-bar__fill').attributes('style')).toContain('width: 100%')
    feed.resolve()
    await flushPromises()
    expect(host.calls.at(-1)).toBe('process.restart')
    await vi.advanceTimersByTimeAsync(3000)
    expect(wrapper.find('.update-card').exists()).toBe(false)
    wrapper.unmount()
  })

  it('without a content length the text stays at 0 % until finishing', async () => {
    const handlers = shellHandlers({
      'updater.downloadAndInstall': ({ onEvent }, host) => {
        const fn = host.callbacks.get(onEvent.id)
        fn({ index: 0, message: { event: 'Started', data: { contentLength: null } } })
        fn({ index: 1, message: { event: 'Progress', data: { chunkLength: 5000 } } })
        return new Promise(() => {})
      },
    })
    const ctx = setup({ handlers })
    await showDialog(ctx)
    await ctx.wrapper.find('.update-now').trigger('click')
    await flushPromises()
    expect(text(ctx.wrapper, '.update-progress__text')).toBe('正在拆礼物 0%')
    ctx.wrapper.unmount()
  })

  it.each([
    ['the feed answers 204', { 'updater.check': () => null }],
    ['the signature does not match', { 'updater.downloadAndInstall': () => Promise.reject(new Error('signature verification failed')) }],
  ])('goes back to idle without a message when %s', async (_, overrides) => {
    const ctx = setup({ handlers: shellHandlers(overrides) })
    await showDialog(ctx)
    await ctx.wrapper.find('.update-now').trigger('click')
    await flushPromises()
    expect(ctx.wrapper.find('.update-progress').exists()).toBe(false)
    expect(ctx.wrapper.find('.update-now').exists()).toBe(true)
    expect(ctx.wrapper.find('.update-card').exists()).toBe(true)
    expect(ctx.host.calls).not.toContain('process.restart')
    expect(ctx.flow.toastText.value).toBe('')
    ctx.wrapper.unmount()
  })

  // The dialog is a focus layer; in television mode OK must act on its button, not on the page behind.
  it('moves the remote focus onto its first button when it opens and when a failure brings the buttons back', async () => {
    let fail
    const ctx = setup({
      handlers: shellHandlers({ 'updater.downloadAndInstall': () => new Promise((_, reject) => (fail = reject)) }),
    })
    await vi.advanceTimersByTimeAsync(3999)
    expect(requestTvStartFocus).not.toHaveBeenCalled()
    await showDialog(ctx)
    expect(requestTvStartFocus.mock.calls).toEqual([[true]])
    await ctx.wrapper.find('.update-now').trigger('click')
    await vi.waitFor(() => expect(fail).toBeTypeOf('function'))
    expect(ctx.wrapper.find('.update-progress').exists()).toBe(true)
    expect(requestTvStartFocus).toHaveBeenCalledTimes(1)
    fail(new Error('signature verification failed'))
    await flushPromises()
    expect(ctx.wrapper.find('.update-now').exists()).toBe(true)
    expect(requestTvStartFocus.mock.calls).toEqual([[true], [true]])
    ctx.wrapper.unmount()
  })

  it('on a phone host opens the download address and hides 3 s later', async () => {
    const host = fakeHost(shellHandlers())
    const fetch = versionsFetch({ release: { version: '2.0.0', url: 'https://h/app.apk' } })
    const flow = createUpdateFlow({ bridge: host, fetch, userAgent: () => 'Mozilla/5.0 (Linux; Android 14)' })
    const wrapper = mount(UpdateChecker, { props: { flow } })
    await showDialog({ wrapper })
    await wrapper.find('.update-now').trigger('click')
    await flushPromises()
    expect(host.invoke).toHaveBeenCalledWith('opener.openUrl', { url: 'https://h/app.apk' })
    expect(host.calls).not.toContain('updater.check')
    await vi.advanceTimersByTimeAsync(3000)
    expect(wrapper.find('.update-card').exists()).toBe(false)
    wrapper.unmount()
  })

  it('the silent check is cancelled when the component goes away first', async () => {
    const ctx = setup()
    ctx.wrapper.unmount()
    await vi.advanceTimersByTimeAsync(5000)
    expect(ctx.fetch).not.toHaveBeenCalled()
  })

  it('shows the toast of a manual check', async () => {
    const ctx = setup({ entry: { version: '0.1.0' } })
    await ctx.flow.checkUpdateManually()
    await flushPromises()
    expect(text(ctx.wrapper, '.update-toast')).toBe('已是最新版本 ✅')
    ctx.wrapper.unmount()
  })
})
