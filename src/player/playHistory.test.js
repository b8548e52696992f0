import { describe, it, expect, beforeEach, vi } from 'vitest'
import { readPlayHistory, pushPlayHistory } from './playHistory.js'

const KEY = 'pavoli_play_history'

function ep(slug, episodeId, extra = {}) {
  return {
    slug,
    collectionId: 7,
    episodeId,
    collectionTitle: '小猪',
    episodeTitle: `第${episodeId}集`,
    coverUrl: '/c.png',
    ...extra,
  }
}

const ids = (kind) => readPlayHistory(kind).map((e) => `${e.slug}/${e.episodeId}`)

beforeEach(() => {
  localStorage.clear()
})

describe('play history', () => {
  it('keeps the newest three per kind and pushes the oldest out', () => {
    for (const id of [1, 2, 3, 4]) pushPlayHistory('video', ep('pig', id))
    expect(ids('video')).toEqual(['pig/4', 'pig/3', 'pig/2'])
    expect(readPlayHistory('audio')).toEqual([])
  })

  it('moves a repeated episode to the front without growing', () => {
    for (const id of [1, 2, 3]) pushPlayHistory('video', ep('pig', id))
    pushPlayHistory('video', ep('pig', 1))
    expect(ids('video')).toEqual(['pig/1', 'pig/3', 'pig/2'])
  })

  it('treats the same episode id under two slugs as two entries', () => {
    pushPlayHistory('audio', ep('songs', 5))
    pushPlayHistory('audio', ep('rhymes', 5))
    expect(ids('audio')).toEqual(['rhymes/5', 'songs/5'])
  })

  it('keeps video and audio independent', () => {
    for (const id of [1, 2, 3]) {
      pushPlayHistory('video', ep('pig', id))
      pushPlayHistory('audio', ep('songs', id + 10))
    }
    expect(ids('video')).toEqual(['pig/3', 'pig/2', 'pig/1'])
    expect(ids('audio')).toEqual(['songs/13', 'songs/12', 'songs/11'])
  })

  it('stores the fields in order with the writing time, and leaves out a missing cover', () => {
    vi.spyOn(Date, 'now').mockReturnValue(1700000000000)
    pushPlayHistory('video', ep('pig', 1, { coverUrl: undefined }))
    const stored = JSON.parse(localStorage.getItem(KEY))
    expect(Object.keys(stored.video[0])).toEqual([
      'slug', 'collectionId', 'episodeId', 'collectionTitle', 'episodeTitle', 'at',
    ])
    expect(stored.video[0].at).toBe(1700000000000)
    expect(stored.audio).toEqual([])
  })

  it.each([
    ['not JSON', '{oops'],
    ['a JSON string', '"hello"'],
    ['null', 'null'],
    ['lists that are not arrays', '{"video":{"a":1},"audio":"x"}'],
  ])('reads %s as empty and replaces it on the next write', (_, text) => {
    localStorage.setItem(KEY, text)
    expect(readPlayHistory('video')).toEqual([])
    expect(readPlayHistory('audio')).toEqual([])
    pushPlayHistory('audio', ep('songs', 1))
    const stored = JSON.parse(localStorage.getItem(KEY))
    expect(stored.video).toEqual([])
    expect(stored.audio.map((e) => e.episodeId)).toEqual([1])
  })

  it('reads an object with only a video list and writes both lists back', () => {
    localStorage.setItem(KEY, JSON.stringify({ video: [{ slug: 'old', episodeId: 9 }] }))
    expect(ids('video')).toEqual(['old/9'])
    expect(readPlayHistory('audio')).toEqual([])
    pushPlayHistory('video', ep('pig', 1))
    const stored = JSON.parse(localStorage.getItem(KEY))
    expect(Object.keys(stored).sort()).toEqual(['audio', 'video'])
    expect(stored.audio).toEqual([])
    expect(stored.video.map((e) => e.slug)).toEqual(['pig', 'old'])
  })

  it('swallows storage failures on read and write', () => {
    const get = vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied')
    })
    expect(readPlayHistory('video')).toEqual([])
    get.mockRestore()
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota')
    })
    expect(() => pushPlayHistory('video', ep('pig', 1))).not.toThrow()
  })
})
