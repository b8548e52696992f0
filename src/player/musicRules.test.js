import { describe, expect, it } from 'vitest'
import {
  advanceIndex,
  forwardTarget,
  formatTime,
  mediaUpdate,
  mergeMediaState,
  nativeMessage,
  nextIndex,
  nextMode,
  playableTracks,
  prevIndex,
  progressPercent,
  seekCommandTarget,
  startIndex,
} from './musicRules.js'

describe('play modes', () => {
  it('the mode button cycles loop, sloop, random, order', () => {
    const seen = ['loop']
    for (let i = 0; i < 4; i++) seen.push(nextMode(seen[seen.length - 1]))
    expect(seen).toEqual(['loop', 'sloop', 'random', 'order', 'loop'])
  })

  // [mode, i, n, after the end, next button, previous button]
  it.each([
    ['loop', 0, 3, 1, 1, 2],
    ['loop', 2, 3, 0, 0, 1],
    ['sloop', 1, 3, 1, 2, 0],
    ['sloop', 2, 3, 2, 2, 1],
    ['sloop', 0, 3, 0, 1, 0],
    ['order', 1, 3, 2, 2, 0],
    ['order', 2, 3, null, 2, 1],
    ['order', 0, 3, 1, 1, 0],
    ['random', 2, 3, undefined, 2, 1],
    ['random', 0, 3, undefined, 1, 0],
    ['loop', 0, 1, 0, null, null],
    ['order', 0, 1, 0, null, null],
    ['random', 0, 1, 0, null, null],
    ['loop', 0, 0, null, null, null],
  ])('%s at %i of %i: end -> %s, next -> %s, previous -> %s', (mode, i, n, end, next, prev) => {
    if (end !== undefined) expect(advanceIndex(mode, i, n)).toBe(end)
    expect(nextIndex(mode, i, n)).toBe(next)
    expect(prevIndex(mode, i, n)).toBe(prev)
  })

  it('random never repeats the current track and reaches every other one', () => {
    const n = 4
    for (let i = 0; i < n; i++) {
      const seen = new Set()
      for (let k = 0; k < 40; k++) {
        const r = advanceIndex('random', i, n, () => k / 40)
        expect(r).not.toBe(i)
        expect(r).toBeGreaterThanOrEqual(0)
        expect(r).toBeLessThan(n)
        seen.add(r)
      }
      expect(seen.size).toBe(n - 1)
    }
    // A draw of the current track moves on to the one after it (wrapping).
    expect(advanceIndex('random', 3, 4, () => 0.8)).toBe(0)
    expect(advanceIndex('random', 1, 4, () => 0.3)).toBe(2)
  })
})

describe('tracks', () => {
  const t = (id, resourceUrl) => ({ id, resourceUrl })
  it('keeps only tracks with a URL; a route id outside them starts at the first', () => {
    const list = playableTracks([t(1, 'a.mp3'), t(2, ''), null, t(3, undefined), t(4, 'b.mp3')])
    expect(list.map((x) => x.id)).toEqual([1, 4])
    expect(startIndex(list, 4)).toBe(1)
    expect(startIndex(list, 2)).toBe(0)
    expect(playableTracks(undefined)).toEqual([])
  })
})

describe('times and seeking', () => {
  it.each([
    [0, '0:00'],
    [-3, '0:00'],
    [59.6, '1:00'],
    [75, '1:15'],
    [3599.4, '59:59'],
    [3600, '1:00:00'],
    [3725, '1:02:05'],
    [NaN, '0:00'],
  ])('%s s reads %s', (s, text) => {
    expect(formatTime(s)).toBe(text)
  })

  it.each([
    [5, 0, 0],
    [5, NaN, 0],
    [5, 10, 50],
    [12, 10, 100],
    [-1, 10, 0],
  ])('progress of %s in %s is %s %', (p, d, pct) => {
    expect(progressPercent(p, d)).toBe(pct)
  })

  it('seek commands stop 0.25 s before a known end and never go below 0', () => {
    expect(seekCommandTarget(90, 200)).toBe(90)
    expect(seekCommandTarget(500, 200)).toBe(199.75)
    expect(seekCommandTarget(500, 0)).toBe(500)
    expect(seekCommandTarget(-4, 200)).toBe(0)
    expect(forwardTarget(10, 100)).toBe(25)
    expect(forwardTarget(95, 100)).toBeCloseTo(99.9)
    expect(forwardTarget(3, 0)).toBe(18)
    expect(forwardTarget(3, NaN)).toBe(18)
  })
})

describe('media state', () => {
  const track = { id: 7, title: '小星星', coverUrl: 'http://x/c.png', duration: 0 }
  it('fills in the album, the engine duration and time, and the playing flag', () => {
    expect(mediaUpdate(track, { collectionTitle: '', engineDuration: 6.3, engineTime: 2, playing: true })).toEqual({
      title: '小星星',
      artist: '暖豆',
      album: '暖豆',
      cover: 'http://x/c.png',
      duration: 6.3,
      position: 2,
      playing: true,
    })
    const given = mediaUpdate({ ...track, duration: 40, coverUrl: '' }, { collectionTitle: '晚安儿歌', engineDuration: 6 }, { position: 0, playing: false })
    expect(given).toMatchObject({ artist: '晚安儿歌', cover: null, duration: 40, position: 0, playing: false })
  })

  it('an empty title keeps the last one; the native message clamps and rounds', () => {
    const merged = mergeMediaState({ title: 'A', position: 3 }, { title: '', position: 4, playing: true })
    expect(merged).toEqual({ title: 'A', position: 4, playing: true })
    expect(JSON.parse(nativeMessage({ title: 'A', duration: 10.0004, position: 12, playing: true }))).toEqual({
      title: 'A',
      artist: '',
      album: '',
      cover: '',
      duration: 10000,
      position: 10000,
      playing: true,
    })
    // Keys in this order.
    expect(Object.keys(JSON.parse(nativeMessage({})))).toEqual(['title', 'artist', 'album', 'cover', 'duration', 'position', 'playing'])
    expect(JSON.parse(nativeMessage({ duration: 0, position: -2 })).position).toBe(0)
  })
})
