import { describe, expect, it } from 'vitest'
import { installPolyfills } from './polyfills.js'

describe('installPolyfills', () => {
  it('adds a working Promise.withResolvers where it is missing', async () => {
    class P extends Promise {}
    P.withResolvers = undefined
    installPolyfills(P)
    const { promise, resolve, reject } = P.withResolvers()
    expect(promise).toBeInstanceOf(P)
    expect(reject).toBeTypeOf('function')
    resolve(7)
    await expect(promise).resolves.toBe(7)
  })

  it('keeps an engine-provided one', () => {
    class P extends Promise {}
    const own = () => 'native'
    P.withResolvers = own
    installPolyfills(P)
    expect(P.withResolvers).toBe(own)
  })
})
