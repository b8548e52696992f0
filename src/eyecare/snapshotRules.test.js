import { describe, it, expect } from 'vitest'
import { freshSnapshotCounts, perEventLimit, snapshotLogLine, takeSnapshotTurn } from './snapshotRules.js'

describe('snapshot limits', () => {
  it.each([
    [undefined, 2],
    [0, 2],
    [1, 1],
    [3, 3],
    [5, 3],
    [-1, 1],
    ['x', 2],
  ])('snapshotMaxPerEvent %s allows %i per event', (n, limit) => {
    expect(perEventLimit({ snapshotMaxPerEvent: n })).toBe(limit)
  })

  it('takes turns at most per event, 15 s apart and 12 per play, counting each attempt', () => {
    const family = { id: 1, snapshotMaxPerEvent: 3 }
    const counts = freshSnapshotCounts()
    const t = 1_000_000
    expect(takeSnapshotTurn(counts, family, t)).toBe(true)
    expect(takeSnapshotTurn(counts, family, t + 10_000)).toBe(false) // a reminder 10 s later
    expect(takeSnapshotTurn(counts, family, t + 15_000)).toBe(true)
    expect(takeSnapshotTurn(counts, family, t + 30_000)).toBe(true)
    expect(takeSnapshotTurn(counts, family, t + 45_000)).toBe(false) // three this event
    expect(counts).toEqual({ perEvent: 3, perPlay: 3, lastAt: t + 30_000 })
    let now = t + 45_000
    for (let i = 0; i < 20; i++) {
      counts.perEvent = 0 // the child recovered
      takeSnapshotTurn(counts, family, (now += 15_000))
    }
    expect(counts.perPlay).toBe(12)
  })

  it.each([
    [{ snapshotEnabled: 0 }, false],
    [{ snapshotEnabled: 1 }, true],
    [{}, true],
    [null, false],
  ])('family %o may take a snapshot: %s', (family, allowed) => {
    expect(takeSnapshotTurn(freshSnapshotCounts(), family, 1_000_000)).toBe(allowed)
  })

  it('writes the outcome with both counts', () => {
    expect(snapshotLogLine(true, { perEvent: 1, perPlay: 4 })).toBe(
      '[proximity] 太近抓拍已上传（本次事件第 1 张，本次播放第 4 张）',
    )
    expect(snapshotLogLine(false, { perEvent: 2, perPlay: 2 })).toBe(
      '[proximity] 太近抓拍上传失败（本次事件第 2 张，本次播放第 2 张）',
    )
  })
})
