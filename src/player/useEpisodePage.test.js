import { afterEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, reactive } from 'vue'
import { useEpisodePage } from './useEpisodePage.js'

const detail = {
  id: 7,
  title: '小熊',
  episodes: [
    { id: 11, episodeNumber: 1, title: '起床', mediaType: 'video', resourceUrl: 'http://m/1.mp4', coverUrl: '/c1.jpg' },
    { id: 12, episodeNumber: 2, title: '早饭', mediaType: 'video', resourceUrl: 'http://m/2.mp4' },
    { id: 13, episodeNumber: 3, title: '唱歌', mediaType: 'audio', resourceUrl: 'http://m/3.mp3' },
  ],
}

const flush = () => new Promise((r) => setTimeout(r, 0))

let scope
afterEach(() => scope?.stop())

// A controller over a fake route and router; the router's replace moves the route.
function setup({ id = '11', kind = 'video', routeName = 'play', back = null, getCollection, fetchFamily, stored = null } = {}) {
  const route = reactive({ name: routeName, params: { slug: 'bears', id } })
  const router = {
    replaced: [],
    back: vi.fn(),
    options: { history: { state: { back } } },
    replace(to) {
      this.replaced.push(to)
      route.name = to.name
      route.params = { ...to.params }
    },
  }
  const deps = {
    route,
    router,
    getCollection: getCollection ?? vi.fn(async () => detail),
    fetchFamily: fetchFamily ?? vi.fn(() => new Promise(() => {})),
    getStoredFamily: () => stored,
    reportActivity: vi.fn(),
    pushPlayHistory: vi.fn(),
    savePlayPosition: vi.fn(),
    preloadEpisode: vi.fn(),
    releasePreload: vi.fn(),
    later: (fn) => {
      fn()
      return () => {}
    },
  }
  scope = effectScope()
  const page = scope.run(() => useEpisodePage({ routeName, kind }, deps))
  const reports = () => deps.reportActivity.mock.calls.map(([action, data]) => [action, data.episodeId])
  return { page, route, router, deps, reports }
}

describe('useEpisodePage', () => {
  it('loads the collection and finds the route episode with its neighbours', async () => {
    const { page, deps } = setup({ id: '12' })
    expect(page.loading.value).toBe(true)
    await page.load()
    // The first load may take the answer the collection page just had; a retry asks anew.
    expect(deps.getCollection).toHaveBeenCalledWith('bears', { fresh: false })
    expect(page.loading.value).toBe(false)
    expect(page.current.value.id).toBe(12)
    expect(page.currentIndex.value).toBe(1)
    expect([page.hasPrev.value, page.hasNext.value]).toEqual([true, true])
    await page.load()
    expect(deps.getCollection).toHaveBeenLastCalledWith('bears', { fresh: true })
  })

  it.each([
    [Object.assign(new Error('请求失败 (500)'), { status: 500 }), '家里的服务器有点累了，等一下再试试吧～'],
    [Object.assign(new Error('BAD_SLUG'), { status: 400, statusMessage: 'BAD_SLUG' }), '加载失败～'],
    [new Error('Connection refused'), '连不上家里的服务器啦，请爸爸妈妈看看～'],
  ])('shows a load failure (%s)', async (thrown, text) => {
    const { page } = setup({ getCollection: vi.fn(async () => Promise.reject(thrown)) })
    await page.load()
    expect(page.error.value).toBe(text)
    expect(page.loading.value).toBe(false)
    expect(page.current.value).toBe(null)
  })

  it('an id that is not in the collection finds nothing', async () => {
    const { page } = setup({ id: '99' })
    await page.load()
    expect(page.currentIndex.value).toBe(-1)
    expect([page.hasPrev.value, page.hasNext.value]).toEqual([false, false])
  })

  it.each([
    ['video', 'play', '13', { name: 'play-music', params: { slug: 'bears', id: '13' } }],
    ['audio', 'play-music', '11', { name: 'play', params: { slug: 'bears', id: '11' } }],
    ['video', 'play', '11', undefined],
  ])('a %s page sends an episode of the other kind to its page', async (kind, routeName, id, target) => {
    const { page, router } = setup({ kind, routeName, id })
    await page.load()
    await nextTick()
    expect(router.replaced[0]).toEqual(target)
  })

  it('replaces the cached family with the fetched one; a failed fetch keeps the cache', async () => {
    const fresh = { id: 1, screenDistancePc: 70 }
    const a = setup({ stored: { id: 1 }, fetchFamily: vi.fn(async () => fresh) })
    expect(a.page.familySettings.value).toEqual({ id: 1 })
    await flush()
    expect(a.page.familySettings.value).toEqual(fresh)
    scope.stop()
    const b = setup({ stored: { id: 1 }, fetchFamily: vi.fn(async () => Promise.reject(new Error('x'))) })
    await flush()
    expect(b.page.familySettings.value).toEqual({ id: 1 })
  })

  it('a picked episode reports "switch_episode" once and no "play" when it starts', async () => {
    const { page, router, reports } = setup()
    await page.load()
    page.goTo(11, true) // the current one: nothing
    expect(router.replaced).toEqual([])
    page.goTo(12, true)
    expect(router.replaced).toEqual([{ name: 'play', params: { slug: 'bears', id: '12' } }])
    expect(page.current.value.id).toBe(12)
    page.onStarted()
    expect(reports()).toEqual([['switch_episode', 12]])
    expect(page.detail.value.id).toBe(7)
    page.onPrev()
    expect(reports().at(-1)).toEqual(['switch_episode', 11])
    expect(router.replaced.at(-1).params.id).toBe('11')
  })

  it('an ended episode reports "complete" and advances without "switch_episode"; the next start reports "play"', async () => {
    const { page, router, reports, deps } = setup()
    await page.load()
    page.onStarted()
    page.onEnded()
    expect(router.replaced.at(-1)).toEqual({ name: 'play', params: { slug: 'bears', id: '12' } })
    page.onStarted()
    expect(reports()).toEqual([
      ['play', 11],
      ['complete', 11],
      ['play', 12],
    ])
    expect(deps.reportActivity.mock.calls[0][1]).toEqual({ collectionId: 7, episodeId: 11 })
  })

  it('the last episode ending stays on the page; the music page never advances', async () => {
    const last = setup({ id: '12', getCollection: vi.fn(async () => ({ ...detail, episodes: detail.episodes.slice(0, 2) })) })
    await last.page.load()
    last.page.onEnded()
    expect(last.router.replaced).toEqual([])
    expect(last.reports()).toEqual([['complete', 12]])
    scope.stop()
    const music = setup({ kind: 'audio', routeName: 'play-music', id: '13' })
    await music.page.load()
    music.page.onEnded()
    expect(music.router.replaced).toEqual([])
  })

  it('writes the history once per episode in a row and warms the next episode', async () => {
    const { page, router, deps } = setup()
    await page.load()
    page.onStarted()
    page.onStarted()
    expect(deps.pushPlayHistory).toHaveBeenCalledTimes(1)
    expect(deps.pushPlayHistory).toHaveBeenCalledWith('video', {
      slug: 'bears',
      collectionId: 7,
      episodeId: 11,
      collectionTitle: '小熊',
      episodeTitle: '起床',
      coverUrl: '/c1.jpg',
    })
    expect(deps.releasePreload).toHaveBeenCalled()
    expect(deps.preloadEpisode).toHaveBeenLastCalledWith(detail.episodes[1])
    router.replace({ name: 'play', params: { slug: 'bears', id: '12' } })
    page.onStarted()
    router.replace({ name: 'play', params: { slug: 'bears', id: '11' } })
    page.onStarted()
    expect(deps.pushPlayHistory.mock.calls.map(([, e]) => e.episodeId)).toEqual([11, 12, 11])
  })

  it('a start before the collection has loaded reports without a collection id and writes no history', () => {
    const { page, deps } = setup()
    page.onStarted()
    expect(deps.reportActivity).toHaveBeenCalledWith('play', { collectionId: undefined, episodeId: 11 })
    expect(JSON.stringify(deps.reportActivity.mock.calls[0][1])).toBe('{"episodeId":11}')
    expect(deps.pushPlayHistory).not.toHaveBeenCalled()
  })

  it('keeps its episode while the route already names another page', async () => {
    const { page, route } = setup()
    await page.load()
    route.name = 'collection'
    route.params = { slug: 'bears' }
    await nextTick()
    expect(page.current.value.id).toBe(11)
  })

  it.each([
    ['/collection/bears', 'back'],
    [null, 'replace'],
  ])('back with previous entry %s goes %s', (previous, how) => {
    const { page, router } = setup({ back: previous })
    page.goBack()
    if (how === 'back') {
      expect(router.back).toHaveBeenCalled()
      expect(router.replaced).toEqual([])
    } else {
      expect(router.back).not.toHaveBeenCalled()
      expect(router.replaced).toEqual([{ name: 'collection', params: { slug: 'bears' } }])
    }
  })
})
