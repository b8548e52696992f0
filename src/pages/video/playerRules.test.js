import { describe, expect, it } from 'vitest'
import {
  distanceSettingsKey,
  errorReason,
  hiddenControls,
  mediaIsPlaying,
  playerDeviceClass,
  playerOptions,
  sourceMode,
  swipeAction,
  tellShellFullscreen,
} from './playerRules.js'

describe('video player rules', () => {
  it.each([
    // url, preloaded element, native HLS, HLS plugin supported -> mode
    ['http://m/i.m3u8?x=1', true, false, true, 'hls'],
    ['http://m/i.m3u8', false, true, true, 'native'],
    ['http://m/i.m3u8', false, false, false, 'plain'],
    ['http://m/e.mp4', true, false, true, 'element'],
    ['http://m/e.mp4', false, false, true, 'mp4'],
  ])('%s (element %s, native %s, plugin %s) plays as %s', (url, el, nativeHls, hlsSupported, mode) => {
    expect(sourceMode({ url, mediaEl: el ? {} : null, nativeHls, hlsSupported })).toBe(mode)
  })

  it.each([
    [false, 1920, 1080, 'desktop'],
    [false, 390, 800, 'desktop'],
    [true, 1024, 600, 'pad'],
    [true, 599, 900, 'phone'],
  ])('coarse %s at %sx%s is a %s', (coarse, width, height, device) => {
    expect(playerDeviceClass({ coarse, width, height })).toBe(device)
  })

  it('hides more controls on phones', () => {
    const everywhere = ['miniprogress', 'timesegments', 'playnext', 'playprev', 'definition', 'download',
      'screenshot', 'rotate', 'cssfullscreen', 'pip', 'miniscreen']
    expect(hiddenControls('desktop')).toEqual(everywhere)
    expect(hiddenControls('pad')).toEqual(everywhere)
    expect(hiddenControls('phone')).toEqual([...everywhere, 'progresspreview', 'time', 'volume', 'playbackrate'])
  })

  it('builds the options per mode: an adopted element starts without autoplay', () => {
    const base = { el: 'EL', url: 'u', poster: '', autoplay: true, controls: true, device: 'desktop', onFullscreenButton: () => {} }
    const mp4 = playerOptions({ ...base, mode: 'mp4' })
    expect(mp4).toMatchObject({
      autoplay: true,
      poster: undefined,
      width: '100%',
      height: '100%',
      pip: false,
      miniprogress: false,
      cssFullscreen: false,
      controls: { autoHide: false, initShow: true },
      fitVideoSize: 'fixed',
      videoFillMode: 'contain',
      videoAttributes: { preload: 'auto' },
      mp4plugin: { maxBufferLength: 30, minBufferLength: 5 },
    })
    expect(mp4.fullscreen.switchCallback).toBe(base.onFullscreenButton)
    expect(mp4.hls).toBeUndefined()
    const hls = playerOptions({ ...base, mode: 'hls', device: 'phone', controls: false })
    expect(hls).toMatchObject({ hls: { retryCount: 2, retryDelay: 800, loadTimeout: 15000, preloadTime: 20 }, controls: false })
    expect(hls.mp4plugin).toBeUndefined()
    const el = {}
    expect(playerOptions({ ...base, mode: 'element', mediaEl: el, device: 'phone' })).toMatchObject({
      autoplay: false,
      mediaEl: el,
      controls: { autoHide: true },
    })
  })

  it.each([
    [0, -81, 'next'],
    [80, -200, 'next'],
    [81, -200, null],
    [-120, 300, null],
    [0, -80, null],
    [10, 81, 'prev'],
  ])('a swipe of %s across and %s down gives %s', (dx, dy, action) => {
    expect(swipeAction(dx, dy, { hasNext: true, hasPrev: true })).toBe(action)
  })

  it('a swipe toward a missing neighbour does nothing', () => {
    expect(swipeAction(0, -200, { hasNext: false, hasPrev: true })).toBe(null)
    expect(swipeAction(0, 200, { hasNext: true, hasPrev: false })).toBe(null)
  })

  it.each([
    [{ paused: false, currentTime: 0.2, readyState: 2 }, true],
    [{ paused: true, currentTime: 0.2, readyState: 4 }, false],
    [{ paused: false, currentTime: 0, readyState: 4 }, false],
    [{ paused: false, currentTime: 3, readyState: 1 }, false],
    [null, false],
  ])('media %j counts as playing: %s', (media, playing) => {
    expect(mediaIsPlaying(media)).toBe(playing)
  })

  it('keys the family distance settings', () => {
    expect(distanceSettingsKey(null)).toBe('')
    expect(distanceSettingsKey({ screenDistanceEnabled: true, screenDistanceApp: 30, screenDistancePad: 40, screenDistancePc: 50, nickname: 'x' })).toBe(
      'true-30-40-50',
    )
  })

  it.each([
    [{ errorMessage: 'a', mediaError: { message: 'b' }, message: 'c' }, 'a'],
    [{ mediaError: { message: 'b' }, message: 'c' }, 'b'],
    [{ message: 'c' }, 'c'],
    [{}, 'unknown-error'],
    [undefined, 'unknown-error'],
  ])('error %j has the reason %s', (err, reason) => {
    expect(errorReason(err)).toBe(reason)
  })

  it('tells a native wrapper about fullscreen, and a missing or failing one is fine', () => {
    const calls = []
    tellShellFullscreen(true, { PavoliShell: { setFullscreen: (f) => calls.push(f) } })
    expect(calls).toEqual([true])
    expect(() => tellShellFullscreen(false, {})).not.toThrow()
    expect(() => tellShellFullscreen(false, { PavoliShell: {} })).not.toThrow()
    expect(() =>
      tellShellFullscreen(false, {
        PavoliShell: {
          setFullscreen() {
            throw new Error('no')
          },
        },
      }),
    ).not.toThrow()
  })
})
