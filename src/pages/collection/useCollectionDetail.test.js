import { describe, it, expect, vi } from 'vitest'
import { effectScope } from 'vue'
import { useCollectionDetail } from './useCollectionDetail.js'

function setup(answer) {
  const calls = []
  const deps = {
    getCollection: vi.fn(() => (answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer))),
    reportActivity: vi.fn((action, data) => calls.push(['report', action, data])),
    preloadEpisode: vi.fn((ep) => calls.push(['preload', ep?.id])),
    releasePreload: vi.fn(() => calls.push(['release'])),
    replaceRoute: vi.fn((r) => calls.push(['replace', r.name, r.params.id])),
    afterFetch: vi.fn(() => calls.push(['focus'])),
  }
  const scope = effectScope()
  const detail = scope.run(() => useCollectionDetail('pig', deps))
  return { detail, deps, calls, scope }
}

describe('collection detail', () => {
  it('reports the view, preloads the first episode and asks for focus', async () => {
    const { detail, calls, deps } = setup({ id: 9, type: 'video', episodes: [{ id: 1 }, { id: 2 }] })
    await detail.fetchDetail()
    expect(calls).toEqual([['report', 'view_collection', { collectionId: 9 }], ['preload', 1], ['focus']])
    expect(deps.getCollection).toHaveBeenCalledWith('pig')
    expect(detail.loading.value).toBe(false)
    expect(detail.episodes.value).toHaveLength(2)
  })

  it('passes a one-track album on to the music page after releasing the preload', async () => {
    const { detail, calls } = setup({ id: 4, type: 'music', episodes: [{ id: 7, mediaType: 'audio' }] })
    await detail.fetchDetail()
    expect(calls).toEqual([
      ['report', 'view_collection', { collectionId: 4 }],
      ['release'],
      ['replace', 'play-music', '7'],
      ['focus'],
    ])
  })

  it('passes a one-page pdf book on to the reader without preloading', async () => {
    const { detail, calls } = setup({ id: 5, type: 'book', episodes: [{ id: 8, mediaType: 'pdf' }] })
    await detail.fetchDetail()
    expect(calls.map((c) => c[0])).toEqual(['report', 'replace', 'focus'])
  })

  it.each([
    [Object.assign(new Error('NOT_FOUND'), { status: 404, statusMessage: 'NOT_FOUND' }), '这里什么都没有找到呢～'],
    [Object.assign(new Error('GONE_AWAY'), { status: 410, statusMessage: 'GONE_AWAY' }), '加载失败～'],
    [new Error('Connection refused'), '连不上家里的服务器啦，请爸爸妈妈看看～'],
  ])('shows a failed fetch as %s', async (failure, message) => {
    const { detail, calls } = setup(failure)
    await detail.fetchDetail()
    expect(detail.error.value).toBe(message)
    expect(detail.loading.value).toBe(false)
    expect(calls).toEqual([['focus']])
  })
})
