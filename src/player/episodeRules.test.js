import { afterEach, describe, expect, it } from 'vitest'
import { audioTracks, episodeIndex, historyEntry, hlsFirstFetches, isHlsUrl, kindRedirect, neighbours, routeEpisodeId } from './episodeRules.js'
import { preloadEpisode, releasePreload } from './episodePreloader.js'
import { sourceMode } from '../pages/video/playerRules.js'

const ep = (id, mediaType = 'video', extra = {}) => ({ id, mediaType, title: 'ep' + id, ...extra })
const list = [ep(11), ep(12, 'audio'), ep(13), ep(14, 'audio')]

describe('episode rules', () => {
  it.each([
    ['7', 7],
    [['8'], 8],
    [undefined, NaN],
    ['', NaN],
    ['abc', NaN],
  ])('route id %j reads as %s', (param, id) => {
    expect(routeEpisodeId(param)).toBe(id)
  })

  it.each([
    [11, 0, null, 12],
    [12, 1, 11, 13],
    [14, 3, 13, null],
    [99, -1, null, null],
    [NaN, -1, null, null],
  ])('episode %s is at %s between %s and %s', (id, index, prev, next) => {
    expect(episodeIndex(list, id)).toBe(index)
    const around = neighbours(list, index)
    expect(around.prev?.id ?? null).toBe(prev)
    expect(around.next?.id ?? null).toBe(next)
  })

  it('lists the audio tracks, else the current episode alone, else nothing', () => {
    expect(audioTracks(list, list[0]).map((e) => e.id)).toEqual([12, 14])
    expect(audioTracks([ep(1), ep(2)], ep(2)).map((e) => e.id)).toEqual([2])
    expect(audioTracks([ep(1)], null)).toEqual([])
  })

  it.each([
    ['video', ep(5, 'audio'), { name: 'play-music', params: { slug: 's', id: '5' } }],
    ['video', ep(5, 'video'), null],
    ['video', ep(5, 'image'), null],
    ['audio', ep(5, 'video'), { name: 'play', params: { slug: 's', id: '5' } }],
    ['audio', ep(5, 'image'), { name: 'play', params: { slug: 's', id: '5' } }],
    ['audio', ep(5, 'audio'), null],
    ['video', null, null],
  ])('a %s page with %j goes to %j', (kind, episode, target) => {
    expect(kindRedirect(kind, episode, 's')).toEqual(target)
  })

  it('builds the history entry, with defaults while the collection is unknown', () => {
    const episode = ep(5, 'video', { coverUrl: '/media/c.jpg' })
    expect(historyEntry('bears', { id: 3, title: '小熊' }, episode)).toEqual({
      slug: 'bears',
      collectionId: 3,
      episodeId: 5,
      collectionTitle: '小熊',
      episodeTitle: 'ep5',
      coverUrl: '/media/c.jpg',
    })
    expect(historyEntry('bears', null, ep(6))).toMatchObject({ collectionId: 0, collectionTitle: '', episodeId: 6 })
  })
})

describe('HLS addresses, one rule for the preloader and the player', () => {
  afterEach(() => releasePreload())

  it.each([
    ['http://m/a/index.m3u8', true],
    ['http://m/a/index.M3U8?token=1', true],
    ['http://m/a/index.m3u8#t=3', true],
    ['http://m/a/index.m3u8#t', true],
    ['http://m/a/index.m3u8x', false],
    ['http://m/a/ep.mp4', false],
    ['http://m/m3u8/ep.mp4', false],
    ['', false],
  ])('%s is HLS: %s', (url, hls) => {
    expect(isHlsUrl(url)).toBe(hls)
    expect(sourceMode({ url, mediaEl: null, nativeHls: false, hlsSupported: true }) === 'hls').toBe(hls)
    preloadEpisode({ id: 1, mediaType: 'video', resourceUrl: url }, { fetchFn: async () => ({ ok: false, status: 404 }) })
    expect(document.querySelectorAll('video').length).toBe(hls || !url ? 0 : 1)
  })
})

describe('hlsFirstFetches', () => {
  const base = 'http://127.0.0.1:9/media/ocean/index.m3u8'
  it.each([
    ['a media playlist', '#EXTM3U\n#EXT-X-TARGETDURATION:4\n#EXTINF:4,\nseg0.ts\n#EXTINF:4,\nseg1.ts\n', { init: null, segment: 'http://127.0.0.1:9/media/ocean/seg0.ts' }],
    [
      'an fMP4 playlist with its initialisation section',
      '#EXTM3U\r\n#EXT-X-MAP:URI="init.mp4"\r\n#EXTINF:4,\r\n../parts/s0.m4s\r\n',
      { init: 'http://127.0.0.1:9/media/ocean/init.mp4', segment: 'http://127.0.0.1:9/media/parts/s0.m4s' },
    ],
    ['a master playlist', '#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=800000\nlow/index.m3u8\n#EXT-X-STREAM-INF:BANDWIDTH=2000000\nhigh/index.m3u8\n', { variant: 'http://127.0.0.1:9/media/ocean/low/index.m3u8' }],
    ['an absolute segment address', '#EXTM3U\n#EXTINF:4,\nhttp://127.0.0.1:9/other/a.ts\n', { init: null, segment: 'http://127.0.0.1:9/other/a.ts' }],
    ['no segment', '#EXTM3U\n#EXT-X-ENDLIST\n', null],
    ['not a playlist', '<html>404</html>', null],
    ['nothing', undefined, null],
  ])('%s', (_name, text, expected) => {
    expect(hlsFirstFetches(text, base)).toEqual(expected)
  })
})
