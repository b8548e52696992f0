import { describe, it, expect, beforeEach, afterEach, vi } from 'vitest'
import { usePlaySession } from './usePlaySession.js'
import { mediaOnHold } from './mediaHold.js'

// The play session with a fake guard: what the session does with the guard's
// signals (toast, speech, ducking, pause, snapshots) and when it starts and
// stops it. The real guard runs in the end-to-end tests. Like the real one,
// the fake needs a moment to open its camera (`opening`, a promise the test
// may hold back), runs only once it is open, and a stop meanwhile (a new
// generation) leaves it closed.
function fakeGuard() {
  const g = {
    running: false,
    cb: null,
    starts: [],
    generation: 0,
    everRan: false,
    opening: null,
    picture: { blob: { size: 1 }, distanceCm: 41 },
    start: vi.fn(async (threshold, cb) => {
      const generation = ++g.generation
      g.starts.push(threshold)
      await (g.opening ?? Promise.resolve())
      if (generation !== g.generation) return false
      g.cb = cb
      g.running = true
      g.everRan = true
      return true
    }),
    stop: vi.fn(async () => {
      g.generation += 1
      g.running = false
      g.cb = null
    }),
    isRunning: () => g.running,
    resetAfterPause: vi.fn(),
    capture: vi.fn(async () => g.picture),
  }
  return g
}

// A media element that tells its listeners when it plays.
function fakeMedia() {
  const el = new EventTarget()
  return Object.assign(el, {
    paused: false,
    volume: 0.8,
    pause: vi.fn(() => {
      el.paused = true
    }),
    play: vi.fn(() => {
      el.paused = false
      el.dispatchEvent(new Event('play'))
      return Promise.resolve()
    }),
  })
}

function setup({ settle = () => Promise.resolve() } = {}) {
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
    settle,
  })
  return { el, guard, speak, stopSpeaking, uploadSnapshot, session }
}

const seedUsage = (familyId, seconds) =>
  localStorage.setItem('pavoli_daily_play_usage', JSON.stringify({ date: '2026-12-16', seconds: { [familyId]: seconds } }))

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

  it('opens the camera only once the start has settled, and not at all after a stop meanwhile', async () => {
    let settled
    const { guard, session } = setup({ settle: () => new Promise((resolve) => (settled = resolve)) })
    const first = session.start(family())
    await vi.advanceTimersByTimeAsync(0)
    expect(guard.start).not.toHaveBeenCalled()
    settled()
    await first
    expect(guard.starts).toEqual([50])

    session.stop()
    const again = session.start(family())
    await vi.advanceTimersByTimeAsync(0)
    session.stop()
    settled()
    await again
    expect(guard.starts).toEqual([50])
    expect(guard.isRunning()).toBe(false)
  })

  it('a reminder shows the toast for 4 s, ducks and speaks with the name, and uploads a snapshot', async () => {
    const { el, guard, speak, uploadSnapshot, session } = setup()
    await session.start(family())
    guard.cb.onRemind(42, 1)
    expect(session.distanceToast.value).toBe('豆豆小朋友，你离屏幕太近了')
    expect(speak).toHaveBeenCalledWith('豆豆小朋友，你离屏幕太近了，坐远一点哦')
    expect(el.volume).toBe(0.06)
    await vi.advanceTimersByTimeAsync(0)
    expect(uploadSnapshot).toHaveBeenCalledWith(
      guard.picture.blob,
      { kind: 'remind', distanceCm: 41, deviceClass: 'pc' },
      { signal: expect.any(AbortSignal) },
    )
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
    expect(uploadSnapshot.mock.calls.map((c) => c.slice(0, 2))).toEqual([[{ size: 2 }, { kind: 'remind', distanceCm: 40, deviceClass: 'pc' }]])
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
    let open
    guard.opening = new Promise((r) => (open = r))
    session.start(family())
    const second = session.start(family())
    await vi.advanceTimersByTimeAsync(0)
    open()
    await second
    expect(guard.start).toHaveBeenCalledTimes(1)
    expect(guard.running).toBe(true)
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

  it('a stop while the guard is opening its camera leaves it closed, never running', async () => {
    const { guard, session } = setup()
    let open
    guard.opening = new Promise((r) => (open = r))
    session.start(family())
    await vi.advanceTimersByTimeAsync(0)
    expect(guard.start).toHaveBeenCalledTimes(1) // the camera is being opened
    session.stop()
    open()
    await vi.advanceTimersByTimeAsync(0)
    expect(guard.everRan).toBe(false)
    expect(guard.running).toBe(false)
  })
})

describe('overlays and privacy', () => {
  it('a new episode hides the distance pause, resets the guard and the volume, and keeps the limit overlay', async () => {
    seedUsage(5, 1799)
    const { el, guard, session } = setup()
    await session.start(family({ dailyPlayMinutes: 30 }))
    guard.cb.onGiveUp(40)
    expect(el.volume).toBe(0.06)
    session.resetAfterEpisodeChange()
    expect(session.showDistancePause.value).toBe(false)
    expect(guard.resetAfterPause).toHaveBeenCalledTimes(1)
    expect(el.volume).toBe(0.8)
    el.play()
    await vi.advanceTimersByTimeAsync(1000) // the last second of the allowance
    expect(session.showTimeLimit.value).toBe(true)
    session.resetAfterEpisodeChange()
    expect(session.showTimeLimit.value).toBe(true)
    expect(guard.resetAfterPause).toHaveBeenCalledTimes(1)
    session.stop()
  })

  it('the limit overlay closes the camera for the rest of the session', async () => {
    seedUsage(5, 1798)
    const { el, guard, session } = setup()
    await session.start(family({ dailyPlayMinutes: 30 }))
    expect(guard.running).toBe(true)
    await vi.advanceTimersByTimeAsync(2000)
    expect(session.showTimeLimit.value).toBe(true)
    expect(guard.running).toBe(false)
    expect(el.paused).toBe(true)
    // new distance settings do not open it again
    await session.start(family({ dailyPlayMinutes: 30, screenDistancePc: 70 }))
    expect(guard.starts).toEqual([50])
    expect(guard.running).toBe(false)
    session.stop()
  })

  it.each([
    ['the distance pause', (s, g) => g.cb.onGiveUp(40), {}],
    ['the limit overlay', null, { dailyPlayMinutes: 30 }],
  ])('under %s only the button plays: other plays are paused at once, and the ticker pauses the rest', async (_, show, extra) => {
    if (!show) seedUsage(5, 1800)
    const { el, guard, session } = setup()
    await session.start(family(extra))
    show?.(session, guard)
    expect(el.paused).toBe(true)
    expect(mediaOnHold()).toBe(true)
    el.play() // the remote's key, the player's controls, the system media controls
    expect(el.paused).toBe(true)
    el.paused = false // a start that sends no event
    await vi.advanceTimersByTimeAsync(1000)
    expect(el.paused).toBe(true)
    if (show) {
      session.resumeFromDistance()
      expect(el.paused).toBe(false)
      expect(mediaOnHold()).toBe(false)
    }
    session.stop()
    expect(mediaOnHold()).toBe(false)
    el.play()
    expect(el.paused).toBe(false)
  })

  it('a snapshot still being taken or uploaded when the session stops is dropped', async () => {
    const { guard, uploadSnapshot, session } = setup()
    await session.start(family())
    let take
    guard.capture.mockImplementationOnce(() => new Promise((r) => (take = r)))
    guard.cb.onRemind(42, 1)
    session.stop()
    take(guard.picture)
    await vi.advanceTimersByTimeAsync(0)
    expect(uploadSnapshot).not.toHaveBeenCalled()

    await session.start(family())
    let finish
    uploadSnapshot.mockImplementationOnce(() => new Promise((r) => (finish = r)))
    guard.cb.onRemind(42, 1)
    await vi.advanceTimersByTimeAsync(0)
    const { signal } = uploadSnapshot.mock.calls[0][2]
    expect(signal.aborted).toBe(false)
    session.stop()
    expect(signal.aborted).toBe(true)
    finish(false)
    await vi.advanceTimersByTimeAsync(0)
    expect(console.info).not.toHaveBeenCalledWith(expect.stringMatching(/太近抓拍/))
  })
})
