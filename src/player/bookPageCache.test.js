import { describe, expect, it } from 'vitest'
import { PageCache } from './bookPageCache.js'

describe('PageCache', () => {
  it('keeps six canvases, evicting the earliest stored page not kept', () => {
    const cache = new PageCache(() => {})
    for (let n = 1; n <= 6; n++) cache.setCanvas(n, 'c' + n, [])
    cache.setCanvas(7, 'c7', [1, 7])
    expect([...cache.canvases.keys()]).toEqual([1, 3, 4, 5, 6, 7])
    cache.setCanvas(8, 'c8', [0, 8])
    expect([...cache.canvases.keys()]).toEqual([3, 4, 5, 6, 7, 8])
    expect(cache.getCanvas(1)).toBeNull()
    expect(cache.getCanvas(8)).toBe('c8')
  })

  it('evicts nothing when every stored page is kept', () => {
    const cache = new PageCache(() => {}, 2)
    cache.setCanvas(1, 'a')
    cache.setCanvas(2, 'b')
    cache.setCanvas(3, 'c', [1, 2, 3])
    expect(cache.canvases.size).toBe(3)
  })

  it('keeps snapshots across a resize and revokes every one on dispose', () => {
    const revoked = []
    const cache = new PageCache((url) => revoked.push(url))
    cache.setCanvas(1, 'c1')
    for (let n = 1; n <= 9; n++) cache.setSnapshot(n, 'blob:' + n)
    cache.clearCanvases()
    expect(cache.getCanvas(1)).toBeNull()
    expect(cache.getSnapshot(9)).toBe('blob:9')
    expect(revoked).toEqual([])
    cache.setSnapshot(9, 'blob:9b') // a replaced snapshot is released at once
    expect(revoked).toEqual(['blob:9'])
    cache.dispose()
    expect(revoked).toHaveLength(10)
    expect(cache.snapshots.size + cache.canvases.size).toBe(0)
  })
})
