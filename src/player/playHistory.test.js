import { describe, it, expect, beforeEach, vi } from 'vitest'
import { readPlayHistory, pushPlayHistory, savePlayPosition } from './playHistory.js'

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
  it('keeps the newest three collections per kind and pushes the oldest out', () => {
    for (const slug of ['a', 'b', 'c', 'd']) pushPlayHistory('video', ep(slug, 1))
    expect(ids('video')).toEqual(['d/1', 'c/1', 'b/1'])
    expect(readPlayHistory('audio')).toEqual([])
  })

  it('keeps one entry per collection: its latest episode, at the front', () => {
    pushPlayHistory('video', ep('pig', 1))
    pushPlayHistory('video', ep('bear', 1))
    // An automatic advance through the series, then the bear again.
    for (const id of [2, 3, 4]) pushPlayHistory('video', ep('pig', id))
    expect(ids('video')).toEqual(['pig/4', 'bear/1'])
    pushPlayHistory('video', ep('bear', 1))
    expect(ids('video')).toEqual(['bear/1', 'pig/4'])
  })

  it('remembers the position of the collection\'s current episode only', () => {
    pushPlayHistory('video', ep('pig', 1))
    savePlayPosition('video', 'pig', 1, 83.27)
    savePlayPosition('video', 'pig', 2, 10) // not the entry's episode
    expect(readPlayHistory('video')[0].position).toBe(83.3)
    // Started again (from the tile): the position stays until the player moves it.
    pushPlayHistory('video', ep('pig', 1))
    expect(readPlayHistory('video')[0].position).toBe(83.3)
    // The next episode starts from its beginning; an ended one from the start.
    pushPlayHistory('video', ep('pig', 2))
    expect(readPlayHistory('video')[0].position).toBeUndefined()
    savePlayPosition('video', 'pig', 2, 40)
    savePlayPosition('video', 'pig', 2, 0)
    expect(readPlayHistory('video')[0]).not.toHaveProperty('position')
  })

  it('folds a list written before one entry per collection, losing no other collection', () => {
    const old = [
      { ...ep('pig', 3), at: 30 },
      { ...ep('pig', 2), at: 20 },
      { ...ep('bear', 7), at: 15 },
      { ...ep('pig', 1), at: 10 },
      null,
    ]
    localStorage.setItem(KEY, JSON.stringify({ video: old, audio: [{ ...ep('songs', 5), at: 1 }] }))
    expect(ids('video')).toEqual(['pig/3', 'bear/7'])
    pushPlayHistory('audio', ep('rhymes', 1))
    expect(JSON.parse(localStorage.getItem(KEY)).video.map((e) => `${e.slug}/${e.episodeId}`)).toEqual(['pig/3', 'bear/7'])
    expect(ids('audio')).toEqual(['rhymes/1', 'songs/5'])
  })

  it('treats the same episode id under two slugs as two entries', () => {
    pushPlayHistory('audio', ep('songs', 5))
    pushPlayHistory('audio', ep('rhymes', 5))
    expect(ids('audio')).toEqual(['rhymes/5', 'songs/5'])
  })

  it('keeps video and audio independent', () => {
    for (const id of [1, 2, 3]) {
      pushPlayHistory('video', ep(`pig${id}`, id))
      pushPlayHistory('audio', ep(`songs${id}`, id + 10))
    }
    expect(ids('video')).toEqual(['pig3/3', 'pig2/2', 'pig1/1'])
    expect(ids('audio')).toEqual(['songs3/13', 'songs2/12', 'songs1/11'])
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
