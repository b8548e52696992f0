import { describe, it, expect } from 'vitest'
import {
  matchingCollections,
  visibleCollections,
  chipCounts,
  filtersActive,
  countLabel,
  detailsToWarm,
  randomIndex,
  songToWarm,
  episodeToContinue,
  openTarget,
  positionLabel,
  recentTarget,
  typeInfo,
} from './collectionFilters.js'

const collections = [
  { id: 1, slug: 'peppa-pig', title: '小猪佩奇', type: 'video', episodeCount: 12, ageMin: 3, ageMax: 4 },
  { id: 2, slug: 'nursery', title: 'Nursery Rhymes', type: 'music', episodeCount: 0 },
  { id: 3, slug: 'bear-book', title: '小熊绘本', type: 'book', episodeCount: 1, ageMin: 5 },
  { id: 4, slug: 'space', title: '太空 Adventures', type: 'video', episodeCount: 0, ageMin: 6, ageMax: 6 },
  { id: 5, slug: 'odd', title: '怪怪', type: 'game', episodeCount: 2 },
]

const slugs = (list) => list.map((c) => c.slug)

describe('home derived lists', () => {
  it.each([
    // age, query, matching slugs
    [0, '', ['peppa-pig', 'nursery', 'bear-book', 'space', 'odd']],
    [3, '', ['peppa-pig', 'nursery', 'odd']],
    [5, '', ['nursery', 'bear-book', 'odd']],
    [6, '', ['nursery', 'bear-book', 'space', 'odd']],
    [0, '  PIG ', ['peppa-pig']], // slug, any case, white space ignored
    [0, 'rhymes', ['nursery']], // title, any case
    [0, 'adv', ['space']],
    [0, '小', ['peppa-pig', 'bear-book']],
    [4, '小', ['peppa-pig']],
    [0, 'zzz', []],
  ])('age %i and query %j match %j', (ageFilter, query, expected) => {
    expect(slugs(matchingCollections(collections, { ageFilter, query }))).toEqual(expected)
  })

  it('lets a collection without age bounds pass every offered age', () => {
    for (const age of [3, 4, 5, 6]) {
      expect(matchingCollections([collections[1]], { ageFilter: age, query: '' })).toHaveLength(1)
    }
  })

  it('counts chips over the age and name filters but not the type filter', () => {
    const matching = matchingCollections(collections, { ageFilter: 6, query: '' })
    const visible = visibleCollections(matching, 'video')
    expect(slugs(visible)).toEqual(['space'])
    expect(chipCounts(matching)).toEqual({ '': 4, video: 1, music: 1, book: 1 })
    expect(slugs(visibleCollections(matching, ''))).toEqual(slugs(matching))
  })

  it.each([
    [0, '', false],
    [0, '   ', false],
    [3, '', true],
    [0, 'a', true],
  ])('filtersActive(%i, %j) is %s', (age, query, expected) => {
    expect(filtersActive(age, query)).toBe(expected)
  })
})

describe('count label', () => {
  it.each([
    ['video', 12, '12 集'],
    ['music', 8, '8 首'],
    ['book', 3, '3 篇'],
    ['music', 0, '1 首'],
    ['music', -2, '1 首'],
    ['music', undefined, '1 首'],
    ['video', 0, '马上就来'],
    ['book', 0, '马上就来'],
    ['game', 2, '2 集'],
    ['game', 0, '马上就来'],
  ])('%s with %j episodes reads %j', (type, episodeCount, label) => {
    expect(countLabel({ type, episodeCount })).toBe(label)
  })

  it('shows unknown types as video', () => {
    expect(typeInfo('game').label).toBe('动画')
  })
})

describe('random pick', () => {
  it.each([
    [0, 0.5, -1],
    [3, 0, 0],
    [3, 0.34, 1],
    [3, 0.999999, 2],
  ])('size %i with random %f picks %i', (size, r, expected) => {
    expect(randomIndex(size, () => r)).toBe(expected)
  })
})

describe('opening a collection from home', () => {
  const music = { id: 2, slug: 'nursery', type: 'music' }
  const book = { id: 3, slug: 'bear-book', type: 'book' }
  const video = { id: 1, slug: 'peppa-pig', type: 'video' }
  const eps = (n) => Array.from({ length: n }, (_, i) => ({ id: 100 + i, mediaType: 'audio' }))
  const toCollection = (slug) => ({ name: 'collection', params: { slug } })

  it.each([
    ['video', video, null, toCollection('peppa-pig')],
    ['unknown type', { id: 9, slug: 'odd', type: 'game' }, null, toCollection('odd')],
    [
      'music with tracks',
      music,
      { episodes: eps(2) },
      {
        name: 'play-music',
        params: { slug: 'nursery', id: '100' },
        query: { auto: '1' },
      },
    ],
    ['music without tracks', music, { episodes: [] }, toCollection('nursery')],
    ['music without an episodes field', music, {}, toCollection('nursery')],
    ['music whose detail failed', music, null, toCollection('nursery')],
    ['book with one episode', book, { episodes: eps(1) }, { name: 'book', params: { slug: 'bear-book', id: '100' } }],
    ['book with two episodes', book, { episodes: eps(2) }, toCollection('bear-book')],
    ['book with none', book, { episodes: [] }, toCollection('bear-book')],
  ])('%s', (_, collection, detail, expected) => {
    expect(openTarget(collection, detail)).toEqual(expected)
  })

  it('opens recent entries in their players', () => {
    const entry = { slug: 's', episodeId: 5 }
    expect(recentTarget('video', entry)).toEqual({ name: 'play', params: { slug: 's', id: '5' } })
    expect(recentTarget('audio', entry)).toEqual({
      name: 'play-music',
      params: { slug: 's', id: '5' },
      query: { auto: '1' },
    })
  })

  it('go on with a video from the time reached', () => {
    const entry = { slug: 's', episodeId: 5, position: 83.7 }
    expect(recentTarget('video', entry)).toEqual({ name: 'play', params: { slug: 's', id: '5' }, query: { t: '83' } })
    expect(recentTarget('video', { ...entry, position: 0.4 })).toEqual({ name: 'play', params: { slug: 's', id: '5' } })
    expect([83.7, 3725, 0, undefined].map((position) => positionLabel({ position }))).toEqual(['看到 1:23', '看到 62:05', '', ''])
  })
})

describe('details fetched ahead', () => {
  it('are the albums and books, in the order shown, at most the limit', () => {
    expect(detailsToWarm(collections).map((c) => c.slug)).toEqual(['nursery', 'bear-book'])
    expect(detailsToWarm(collections, 1).map((c) => c.slug)).toEqual(['nursery'])
    expect(detailsToWarm([null, { type: 'music' }, ...collections]).map((c) => c.slug)).toEqual(['nursery', 'bear-book'])
  })

  it("warm the first album's first song only when it is a playable song", () => {
    const warm = detailsToWarm(collections)
    const song = { id: 7, mediaType: 'audio', resourceUrl: 'http://m/7.mp3' }
    expect(songToWarm(warm, [{ episodes: [song] }, null])).toBe(song)
    expect(songToWarm(warm, [null, { episodes: [song] }])).toBeNull() // the album's detail failed
    expect(songToWarm(warm, [{ episodes: [{ ...song, mediaType: 'video' }] }, null])).toBeNull()
    expect(songToWarm(warm, [{ episodes: [{ ...song, resourceUrl: '' }] }, null])).toBeNull()
    expect(songToWarm([warm[1]], [{ episodes: [song] }])).toBeNull() // no album shown
  })

  it('warm the episode to continue when it is a video with an address', () => {
    const ep = (id, extra = {}) => ({ id, mediaType: 'video', resourceUrl: `http://m/${id}.mp4`, ...extra })
    const detail = { episodes: [ep(1), ep(2), ep(3, { mediaType: 'image' }), ep(4, { resourceUrl: '' })] }
    expect(episodeToContinue({ slug: 'bears', episodeId: 2 }, detail)).toEqual(ep(2))
    expect(episodeToContinue({ slug: 'bears', episodeId: '2' }, detail)).toEqual(ep(2))
    expect(episodeToContinue({ slug: 'bears', episodeId: 3 }, detail)).toBeNull()
    expect(episodeToContinue({ slug: 'bears', episodeId: 4 }, detail)).toBeNull()
    expect(episodeToContinue({ slug: 'bears', episodeId: 9 }, detail)).toBeNull()
    expect(episodeToContinue({ slug: 'bears', episodeId: 1 }, null)).toBeNull()
  })
})
