import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { usePlaySession } from './usePlaySession.js'

// The play session with a fake guard: what the session does with the guard's
// signals (toast, speech, ducking, pause, snapshots) and when it starts and
// stops it. The real guard runs in the end-to-end tests.
function fakeGuard() {
  const g = {
    running: false,
    cb: null,
    starts: [],
    picture: { blob: { size: 1 }, distanceCm: 41 },
    start: vi.fn(async (threshold, cb) => {
      g.starts.push(threshold)
      g.cb = cb
      g.running = true
      return true
    }),
    stop: vi.fn(async () => {
      g.running = false
      g.cb = null
    }),
    isRunning: () => g.running,
    resetAfterPause: vi.fn(),
    capture: vi.fn(async () => g.picture),
  }
  return g
}

function fakeMedia() {
  return {
    paused: false,
    volume: 0.8,
    pause: vi.fn(function () {
      this.paused = true
    }),
    play: vi.fn(function () {
      this.paused = false
      return Promise.resolve()
    }),
  }
}

function setup({ guardAllowed = true } = {}) {
  const el = fakeMedia()
  const guard = fakeGuard()
  const speak = vi.fn()
  const stopSpeaking = vi.fn()
  const uploadSnapshot = vi.fn(async () => true)
  const session = usePlaySession(() => el, undefined, {
    speak,
    stopSpeaking,
    guard,
    uploadSnapshot,
    deviceClass: () => 'pc',
    guardAllowed,
  })
  return { el, guard, speak, stopSpeaking, uploadSnapshot, session }
}

const family = (extra = {}) => ({ id: 5, nickname: '豆豆', screenDistanceEnabled: true, screenDistancePc: 50, ...extra })

beforeEach(() => {
  localStorage.clear()
  vi.useFakeTimers({ now: new Date('2026-12-16T10:00:00') })
  vi.spyOn(console, 'info').mockImplementation(() => {})
})
afterEach(() => {
  vi.useRealTimers()
})

describe('play session with the distance guard', () => {
  it.each([
    [{ screenDistancePc: 50 }, 50],
    [{ screenDistancePc: 0 }, 60],
    [{ screenDistancePc: undefined }, 60],
    [{ screenDistanceEnabled: false }, null],
  ])('family %o starts the guard with %s cm', async (extra, threshold) => {
    const { guard, session } = setup()
    await session.start(family(extra))
    expect(guard.starts).toEqual(threshold === null ? [] : [threshold])
    session.stop()
  })

  it('a reminder shows the toast for 4 s, ducks and speaks with the name, and uploads a snapshot', async () => {
    const { el, guard, speak, uploadSnapshot, session } = setup()
    await session.start(family())
    guard.cb.onRemind(42, 1)
    expect(session.distanceToast.value).toBe('豆豆小朋友，你离屏幕太近了')
    expect(speak).toHaveBeenCalledWith('豆豆小朋友，你离屏幕太近了，坐远一点哦')
    expect(el.volume).toBe(0.06)
    await vi.advanceTimersByTimeAsync(0)
    expect(uploadSnapshot).toHaveBeenCalledWith(guard.picture.blob, { kind: 'remind', distanceCm: 41, deviceClass: 'pc' })
    expect(console.info).toHaveBeenCalledWith('[proximity] 太近抓拍已上传（本次事件第 1 张，本次播放第 1 张）')
    await vi.advanceTimersByTimeAsync(3999)
    expect(session.distanceToast.value).not.toBe('')
    await vi.advanceTimersByTimeAsync(1)
    expect(session.distanceToast.value).toBe('')
    session.stop()
  })

  it('takes the next snapshot only 15 s later, and a failed capture still counts', async () => {
    const { guard, uploadSnapshot, session } = setup()
    await session.start(family({ snapshotMaxPerEvent: 3 }))
    guard.picture = null
    guard.cb.onRemind(42, 1) // attempt 1: no picture
    await vi.advanceTimersByTimeAsync(10_000)
    guard.picture = { blob: { size: 2 }, distanceCm: undefined }
    guard.cb.onRemind(42, 2) // 10 s later: no attempt
    await vi.advanceTimersByTimeAsync(5_000)
    guard.cb.onRemind(40, 3) // 15 s after the first
    await vi.advanceTimersByTimeAsync(0)
    expect(guard.capture).toHaveBeenCalledTimes(2)
    expect(uploadSnapshot.mock.calls).toEqual([[{ size: 2 }, { kind: 'remind', distanceCm: 40, deviceClass: 'pc' }]])
    expect(console.info).toHaveBeenCalledWith('[proximity] 太近抓拍已上传（本次事件第 2 张，本次播放第 2 张）')
    session.stop()
  })

  it('giving up pauses behind the overlay once; the button resumes, resets the guard and praises', async () => {
    const { el, guard, speak, uploadSnapshot, session } = setup()
    await session.start(family({ nickname: '' }))
    guard.cb.onGiveUp(38)
    guard.cb.onGiveUp(37)
    expect(session.showDistancePause.value).toBe(true)
    expect(el.pause).toHaveBeenCalled()
    expect(speak.mock.calls).toEqual([['宝贝，你离屏幕太近啦，坐远一点，保护我们的大眼睛哦～']])
    await vi.advanceTimersByTimeAsync(0)
    expect(uploadSnapshot).toHaveBeenCalledTimes(1)
    expect(uploadSnapshot.mock.calls[0][1].kind).toBe('pause')
    session.resumeFromDistance()
    expect(session.showDistancePause.value).toBe(false)
    expect(guard.resetAfterPause).toHaveBeenCalled()
    expect(el.paused).toBe(false)
    expect(el.volume).toBe(0.8)
    expect(speak).toHaveBeenLastCalledWith('真棒！坐得远远的，继续看咯～')
    session.stop()
  })

  it('recovery clears the toast but keeps the pause until the button', async () => {
    const { guard, session } = setup()
    await session.start(family())
    guard.cb.onRemind(42, 1)
    guard.cb.onGiveUp(42)
    guard.cb.onRecovered()
    expect(session.distanceToast.value).toBe('')
    expect(session.showDistancePause.value).toBe(true)
    session.stop()
  })

  it('restarts the guard only when the threshold changes, and stops it when the family turns it off', async () => {
    const { guard, session } = setup()
    await session.start(family())
    await session.start(family())
    expect(guard.starts).toEqual([50])
    await session.start(family({ screenDistancePc: 70 }))
    expect(guard.starts).toEqual([50, 70])
    await session.start(family({ screenDistanceEnabled: false }))
    expect(guard.running).toBe(false)
    session.stop()
  })

  it('two starts in a row open one camera', async () => {
    const { guard, session } = setup()
    session.start(family())
    await session.start(family())
    expect(guard.start).toHaveBeenCalledTimes(1)
    session.stop()
  })

  it('a used-up allowance shows the limit and never starts the guard', async () => {
    localStorage.setItem('pavoli_daily_play_usage', JSON.stringify({ date: '2026-12-16', seconds: { 5: 600 } }))
    const { guard, session } = setup()
    await session.start(family({ dailyPlayMinutes: 10 }))
    expect(session.showTimeLimit.value).toBe(true)
    expect(guard.start).not.toHaveBeenCalled()
    session.stop()
  })

  it('stop releases the guard, the toast, ducking and ticker timers, and later signals do nothing', async () => {
    const { el, guard, stopSpeaking, uploadSnapshot, session } = setup()
    await session.start(family({ dailyPlayMinutes: 30 }))
    const cb = guard.cb
    cb.onRemind(42, 1)
    session.stop()
    expect(guard.stop).toHaveBeenCalled()
    expect(guard.running).toBe(false)
    expect(stopSpeaking).toHaveBeenCalled()
    expect(session.distanceToast.value).toBe('')
    expect(el.volume).toBe(0.8)
    await vi.advanceTimersByTimeAsync(0)
    expect(vi.getTimerCount()).toBe(0)
    uploadSnapshot.mockClear()
    cb.onRemind(42, 2) // a late reading of a guard on its way out
    await vi.advanceTimersByTimeAsync(20_000)
    expect(uploadSnapshot).not.toHaveBeenCalled()
  })

  it('stays off where the guard is not allowed (inside the desktop shell)', async () => {
    const { guard, session } = setup({ guardAllowed: false })
    await session.start(family())
    expect(guard.start).not.toHaveBeenCalled()
    expect(console.info).toHaveBeenCalledWith('[proximity] 距离守护在桌面壳内暂未启用')
    session.stop()
  })

  it('a stop while the guard is starting leaves it stopped', async () => {
    const { guard, session } = setup()
    session.start(family())
    session.stop()
    await vi.advanceTimersByTimeAsync(0)
    expect(guard.running).toBe(false)
  })
})
