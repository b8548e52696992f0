import { describe, expect, it, vi } from 'vitest'
import { connectionFrom } from './connection.js'

const BUILT_IN = { baseUrl: 'http://127.0.0.1:8787/', signingConstant: 'c'.repeat(64) }
const NO_SERVICE = { baseUrl: '', signingConstant: '' }
const PAIRED = {
  paired: true,
  builtIn: false,
  serviceBaseUrl: 'https://192.168.1.5:8787',
  deviceId: 'd1',
  deviceKey: 'k'.repeat(64),
  serviceName: '家里的服务器',
}

describe('connectionFrom', () => {
  it.each([
    ['a browser, build with a service', null, BUILT_IN, { baseUrl: 'http://127.0.0.1:8787', signingKey: 'c'.repeat(64), deviceId: '', needsPairing: false }],
    ['a browser, build without a service', null, NO_SERVICE, { baseUrl: '', signingKey: '', needsPairing: true }],
    ['the shell, built-in, not paired', { paired: false, builtIn: true }, BUILT_IN, { baseUrl: 'http://127.0.0.1:8787', deviceId: '', needsPairing: false }],
    ['the shell, no service of its own, not paired', { paired: false, builtIn: false }, NO_SERVICE, { baseUrl: '', signingKey: '', needsPairing: true }],
    ['the shell, paired', PAIRED, NO_SERVICE, { baseUrl: 'https://192.168.1.5:8787', signingKey: 'k'.repeat(64), deviceId: 'd1', paired: true, needsPairing: false }],
    ['the shell, paired over a built-in service', { ...PAIRED, builtIn: true }, BUILT_IN, { baseUrl: 'https://192.168.1.5:8787', deviceId: 'd1', builtIn: true }],
    ['the shell, a pairing without its key', { ...PAIRED, deviceKey: '' }, NO_SERVICE, { needsPairing: true, paired: false }],
  ])('%s', (_, state, build, expected) => {
    expect(connectionFrom(state, build)).toMatchObject(expected)
  })
})

describe('loadConnection', () => {
  it('asks the shell once, and keeps the build settings when the shell cannot answer', async () => {
    vi.resetModules()
    const mod = await import('./connection.js')
    const ask = vi.fn(async () => PAIRED)
    await Promise.all([mod.loadConnection(ask), mod.loadConnection(ask)])
    expect(ask).toHaveBeenCalledTimes(1)
    expect(mod.currentConnection().deviceId).toBe('d1')

    mod.resetConnection()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const before = mod.currentConnection()
    await mod.loadConnection(async () => Promise.reject(new Error('unknown command')))
    expect(mod.currentConnection()).toEqual(before)
    expect(warn).toHaveBeenCalledWith('[pairing] pairing.state failed:', 'unknown command')
  })
})
