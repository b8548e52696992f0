import { describe, it, expect } from 'vitest'
import {
  durationLabel,
  episodeIcon,
  episodeRoute,
  passThroughRoute,
  backGoesToHistory,
  collectionTheme,
} from './episodeRules.js'

describe('duration label', () => {
  it.each([
    [3725, '1:02:05'],
    [65, '1:05'],
    [0.4, ''],
    [0.5, '0:01'],
    [59.5, '1:00'],
    [3599.5, '1:00:00'],
    [36000, '10:00:00'],
    [600, '10:00'],
    [0, ''],
    [-3, ''],
    [undefined, ''],
    [null, ''],
    ['abc', ''],
  ])('%j seconds reads %j', (seconds, label) => {
    expect(durationLabel(seconds)).toBe(label)
  })
})

describe('episodes open in the player for their media type', () => {
  it.each([
    ['audio', 'play-music', '🎵'],
    ['pdf', 'book', '📖'],
    ['image', 'play', '🖼'],
    ['video', 'play', '🎬'],
    ['unknown', 'play', '🎬'],
    [undefined, 'play', '🎬'],
  ])('%s opens %s with icon %s', (mediaType, name, icon) => {
    expect(episodeRoute('pig', { id: 42, mediaType })).toEqual({ name, params: { slug: 'pig', id: '42' } })
    expect(episodeIcon(mediaType)).toBe(icon)
  })

  it('themes unknown collection types like video', () => {
    expect(collectionTheme('game')).toEqual(collectionTheme('video'))
    expect(collectionTheme('music').emoji).toBe('🎵')
  })
})

describe('pass-through after loading', () => {
  const ep = (id, mediaType) => ({ id, mediaType })
  it.each([
    ['one music track', 'music', [ep(1, 'audio')], { name: 'play-music', params: { slug: 's', id: '1' } }],
    ['two music tracks', 'music', [ep(1, 'audio'), ep(2, 'audio')], null],
    ['no music tracks', 'music', [], null],
    ['one pdf book', 'book', [ep(3, 'pdf')], { name: 'book', params: { slug: 's', id: '3' } }],
    ['one unknown book', 'book', [ep(3, 'unknown')], { name: 'book', params: { slug: 's', id: '3' } }],
    ['one video book', 'book', [ep(3, 'video')], null],
    ['one image book', 'book', [ep(3, 'image')], null],
    ['two pdf books', 'book', [ep(3, 'pdf'), ep(4, 'pdf')], null],
    ['one video episode', 'video', [ep(5, 'video')], null],
  ])('%s', (_, type, episodes, expected) => {
    expect(passThroughRoute('s', { type, episodes })).toEqual(expected)
  })
})

describe('back', () => {
  it.each([
    ['/', true],
    ['/collection/abc', true],
    ['/play/abc/1', false],
    ['/music/abc/1', false],
    ['/music/abc/1?auto=1', false],
    ['', false],
    [null, false],
    [undefined, false],
  ])('previous %j goes back in history: %s', (path, expected) => {
    expect(backGoesToHistory(path)).toBe(expected)
  })
})
