import { describe, expect, it } from 'vitest'
import { compareVersions, idleProgress, pickUpdate, platformTarget, progressEvent, progressStep } from './updateRules.js'

describe('compareVersions', () => {
  it.each([
    ['V1.2', '1.2.0', 0],
    ['1.10.0', '1.9.9', 1],
    ['1.2.0-beta', '1.2.0', 0],
    ['0.1.31', '0.1.32', -1],
    ['v2', '1.99.99', 1],
    ['1.2.3_4', '1.2.3', 1],
    ['1.2x.0', '1.2.0', 0],
    [1.5, '1.5.0', 0],
  ])('%s vs %s is %s', (a, b, expected) => {
    expect(compareVersions(a, b)).toBe(expected)
  })
})

describe('platformTarget', () => {
  it.each([
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux-'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows-'],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'darwin-'],
    ['Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)', 'ios'],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8)', 'android'],
    ['', 'linux-'],
  ])('%s -> %s', (ua, expected) => {
    expect(platformTarget(ua)).toBe(expected)
  })
})

describe('pickUpdate', () => {
  it('offers the greatest newer release under the platform prefix, whatever the processor', () => {
    const latest = {
      'linux-x86_64': { version: '0.1.32', notes: 'a' },
      'linux-aarch64': { version: '0.1.40', notes: '修好了\n更快了', mandatory: 1, url: 'https://h/p' },
      'windows-x86_64': { version: '9.0.0' },
    }
    expect(pickUpdate(latest, 'linux-', '0.1.31')).toEqual({
      version: '0.1.40',
      notes: '修好了\n更快了',
      mandatory: true,
      currentVersion: '0.1.31',
      downloadUrl: 'https://h/p',
    })
  })

  it('gives nothing without a newer release for this platform', () => {
    expect(pickUpdate({ 'linux-x86_64': { version: '0.1.31' } }, 'linux-', '0.1.31')).toBeNull()
    expect(pickUpdate({ 'windows-x86_64': { version: '1.0.0' } }, 'linux-', '0.1.31')).toBeNull()
    expect(pickUpdate(undefined, 'linux-', '0.1.31')).toBeNull()
    expect(pickUpdate({ 'linux-x': null, 'linux-y': { notes: 'no version' } }, 'linux-', '0.1.31')).toBeNull()
  })

  it('fills the optional fields', () => {
    expect(pickUpdate({ android: { version: '2.0.0' } }, 'android', '1.0.0')).toEqual({
      version: '2.0.0',
      notes: '',
      mandatory: false,
      currentVersion: '1.0.0',
    })
  })
})

describe('download progress', () => {
  const run = (events) => events.reduce(progressStep, { ...idleProgress(), status: 'downloading' })

  it('counts up to 99 percent and becomes full only when finishing', () => {
    let s = run([{ event: 'started', total: 1000 }, { event: 'progress', chunk: 333 }])
    expect(s.percent).toBe(33)
    s = run([{ event: 'started', total: 1000 }, { event: 'progress', chunk: 999 }, { event: 'progress', chunk: 1 }])
    expect(s).toMatchObject({ status: 'downloading', received: 1000, percent: 99 })
    expect(progressStep(s, { event: 'finished' }).status).toBe('finishing')
  })

  it('stays at 0 percent without a total', () => {
    const s = run([{ event: 'started', total: null }, { event: 'progress', chunk: 5000 }])
    expect(s).toMatchObject({ status: 'downloading', received: 5000, total: null, percent: 0 })
  })

  it('translates the shell channel messages', () => {
    expect(progressEvent({ event: 'Started', data: { contentLength: null } })).toEqual({ event: 'started', total: null })
    expect(progressEvent({ event: 'Started', data: { contentLength: 12 } })).toEqual({ event: 'started', total: 12 })
    expect(progressEvent({ event: 'Progress', data: { chunkLength: 7 } })).toEqual({ event: 'progress', chunk: 7 })
    expect(progressEvent({ event: 'Finished' })).toEqual({ event: 'finished' })
    expect(progressEvent({ event: 'Other' })).toBeNull()
  })
})
