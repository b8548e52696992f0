import { describe, expect, it, vi } from 'vitest'
import { createAnswerCache } from './answerCache.js'

function setup() {
  let t = 1000
  const cache = createAnswerCache({ now: () => t, freshMs: 30_000, keepMs: 300_000, limit: 3 })
  let n = 0
  const load = vi.fn(() => Promise.resolve(++n))
  return { cache, load, advance: (ms) => (t += ms) }
}

describe('answer cache', () => {
  it('reuses a fresh answer, serves a stale one while refreshing it, and fetches an old one again', async () => {
    const { cache, load, advance } = setup()
    expect(await cache.get('k', load)).toBe(1)
    advance(29_000)
    expect(await cache.get('k', load)).toBe(1)
    expect(load).toHaveBeenCalledTimes(1)
    advance(2_000) // stale: answered at once, refreshed behind
    expect(await cache.get('k', load)).toBe(1)
    expect(load).toHaveBeenCalledTimes(2)
    await new Promise((r) => setTimeout(r, 0))
    expect(await cache.get('k', load)).toBe(2)
    advance(301_000) // too old to show
    expect(await cache.get('k', load)).toBe(3)
  })

  it('shares a request on its way and always asks anew when told to', async () => {
    const { cache, load } = setup()
    const [a, b] = await Promise.all([cache.get('k', load), cache.get('k', load)])
    expect([a, b, load.mock.calls.length]).toEqual([1, 1, 1])
    expect(await cache.get('k', load, { fresh: true })).toBe(2)
    expect(await cache.get('k', load)).toBe(2)
    expect(load).toHaveBeenCalledTimes(2)
  })

  it('asked anew with a largest age, takes an answer younger than that', async () => {
    const { cache, load, advance } = setup()
    expect(await cache.get('k', load)).toBe(1)
    advance(2_999)
    expect(await cache.get('k', load, { fresh: true, maxAgeMs: 3_000 })).toBe(1)
    advance(1)
    expect(await cache.get('k', load, { fresh: true, maxAgeMs: 3_000 })).toBe(2)
    expect(load).toHaveBeenCalledTimes(2)
  })

  it('does not remember a failure, and a failed refresh keeps the previous answer', async () => {
    const { cache, advance } = setup()
    const failing = vi.fn(() => Promise.reject(new Error('down')))
    await expect(cache.get('k', failing)).rejects.toThrow('down')
    expect(await cache.get('k', () => Promise.resolve('ok'))).toBe('ok')
    advance(31_000)
    expect(await cache.get('k', failing)).toBe('ok')
    await new Promise((r) => setTimeout(r, 0))
    expect(await cache.get('k', failing)).toBe('ok')
  })

  it('keeps at most `limit` answers, the least recently fetched leaving first', async () => {
    const { cache, load } = setup()
    for (const k of ['a', 'b', 'c', 'd']) await cache.get(k, load)
    expect(load).toHaveBeenCalledTimes(4)
    await cache.get('d', load)
    await cache.get('a', load)
    expect(load).toHaveBeenCalledTimes(5)
  })
})
