import { describe, expect, it, vi } from 'vitest'
import { probeCamera } from './cameraCheck.js'

const devices = (kinds) => ({ enumerateDevices: async () => kinds.map((kind) => ({ kind })), getUserMedia: () => {} })

describe('probeCamera', () => {
  it.each([
    ['a listed camera', { mediaDevices: devices(['audioinput', 'videoinput']), isSecureContext: true }, 'ok'],
    ['a microphone only', { mediaDevices: devices(['audioinput']), isSecureContext: true }, 'none'],
    ['no device list', { mediaDevices: undefined, isSecureContext: true }, 'blocked'],
    ['an insecure page', { mediaDevices: devices(['videoinput']), isSecureContext: false }, 'blocked'],
  ])('%s → %s', async (_, env, answer) => {
    expect(await probeCamera(env)).toBe(answer)
  })

  it('a failing device list reads as blocked, with a console line', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const env = { mediaDevices: { enumerateDevices: async () => Promise.reject(new Error('nope')), getUserMedia: () => {} } }
    expect(await probeCamera(env)).toBe('blocked')
    expect(warn).toHaveBeenCalledTimes(1)
  })
})
