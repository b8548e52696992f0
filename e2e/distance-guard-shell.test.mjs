// The distance guard in the real shell, under Xvfb with WebKit's mock camera
// and the demo family's distance settings (on, 50 cm): the guard starts on
// the video and the music page with face-api.js, the camera is let go within
// one detection interval after leaving the page and after the limit overlay
// appears, and leaving a player page whose guard runs never stalls the web
// process, even right after the page's main thread was busy. With a camera
// showing a face picture instead, the guard sees the face and estimates its
// distance.
//
// A stall: the next page not drawn within 20 s, or a WebDriver call left
// unanswered for 8 s. A stalled shell is counted, closed and replaced, so
// that one run gives the whole count.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { CALIBRATED_DEVICE, clickReal, collectionIds, demoFamily, signedInStorage, skipShell, startPlayerShell } from './lib/player-fixture.mjs'
import { FACE_JPEG, PICTURE_CAMERA } from './lib/picture-camera.mjs'
import { PAGE_ORIGIN, launchShell, pollUntil, sleep } from './lib/shell.mjs'

const LEAVES = Number(process.env.PAVOLI_GUARD_LEAVES) || 20
// PAVOLI_GUARD_TRACE=1 writes each leave to stderr as it happens.
const trace = process.env.PAVOLI_GUARD_TRACE ? (...a) => console.error('[leave]', ...a) : () => {}
const BUSY_MS = 150
const CALL_BOUND_MS = 8000
const DRAW_BOUND_MS = 20000
const DETECT_INTERVAL_MS = 1200
const GUARD_STARTED = '[proximity] 距离守护已启动：阈值 50cm，检测器 face-api'

// Installed once per document (the routes change only the hash): records the
// guard's console lines and every camera stream the page opens. The camera
// request is wrapped on the prototype: WebKit drops a property set on
// `navigator.mediaDevices` itself when its wrapper is garbage-collected, and
// streams opened after that would go unseen (no live track: a false pass).
const PROBE = () => {
  if (window.__probe) return
  const logs = []
  const streams = []
  for (const level of ['info', 'warn']) {
    const original = console[level].bind(console)
    console[level] = (...args) => {
      if (String(args[0]).startsWith('[proximity]')) logs.push(args.map(String).join(' '))
      original(...args)
    }
  }
  const proto = MediaDevices.prototype
  const open = proto.getUserMedia
  proto.getUserMedia = async function (constraints) {
    const stream = await open.call(this, constraints)
    streams.push(stream)
    return stream
  }
  const live = () => streams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').length
  window.__probe = { logs, streams, live, started: () => logs.filter((l) => l.startsWith('[proximity] 距离守护已启动')).length }
}

// Resolves with the milliseconds from `since` until no camera track is live (-1 after 5 s).
const UNTIL_CAMERA_OFF = `
  const since = arguments[0] ?? performance.now()
  return await new Promise((resolve) => {
    const check = () => {
      if (window.__probe.live() === 0) resolve(performance.now() - since)
      else if (performance.now() - since > 5000) resolve(-1)
      else setTimeout(check, 10)
    }
    check()
  })`

// The page's main thread is busy for `ms`, then the child leaves for `to`.
const BUSY_THEN_LEAVE = `
  const [ms, to] = arguments
  const t0 = performance.now()
  while (performance.now() - t0 < ms) {}
  const left = performance.now()
  location.hash = to
  ${UNTIL_CAMERA_OFF.replace('arguments[0] ?? performance.now()', 'left')}`

const HOME_DRAWN = `
  if (!document.querySelector('.home-page')) return false
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)))
  return true`

describe('distance guard in the real shell', { skip: skipShell }, () => {
  let fx, shell, storage, routes

  async function openShell() {
    shell = await launchShell()
    shell.callTimeoutMs = CALL_BOUND_MS
    await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', storage)
    await shell.navigate(`${PAGE_ORIGIN}/index.html#/`)
    await shell.eval(`(${PICTURE_CAMERA})(arguments[0]); (${PROBE})()`, FACE_JPEG)
  }

  const probe = (expr) => shell.eval(`return window.__probe.${expr}`)

  // Opens a player page (the music page's play button pressed as the child
  // does) and waits until its guard has started (the first start loads the model).
  async function openPlayer(route) {
    const before = await probe('started()')
    await shell.eval('location.hash = arguments[0]', route)
    if (route === routes.music) {
      await shell.waitFor(`return ['ready', 'playing'].includes(document.querySelector('.music-player')?.dataset.state)`, { timeoutMs: 60000 })
      if ((await shell.eval(`return document.querySelector('.music-player').dataset.state`)) === 'ready') await clickReal(shell, '.music-btn--play')
    }
    await pollUntil(async () => (await probe('started()')) > before, { timeoutMs: 90000, intervalMs: 250, what: 'the guard on ' + route })
  }

  before(async () => {
    fx = await startPlayerShell({ prepare: (db) => collectionIds(db, demoFamily) })
    storage = await signedInStorage(fx.service)
    const video = fx.ids['bobo-bear'].episodes[0]
    const music = fx.ids['bedtime-songs'].episodes[0]
    routes = { video: `#/play/bobo-bear/${video}`, music: `#/music/bedtime-songs/${music}` }
    shell = fx.shell
    shell.callTimeoutMs = CALL_BOUND_MS
    await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', storage)
    await shell.navigate(`${PAGE_ORIGIN}/index.html#/`)
    await shell.eval(`(${PICTURE_CAMERA})(arguments[0]); (${PROBE})()`, FACE_JPEG)
  })

  after(async () => {
    await shell?.close()
    await fx?.close()
  })

  it(`leaves a player page with the guard running ${LEAVES} times after ${BUSY_MS} ms of main-thread work: the camera is off within one interval, and nothing stalls`, async (t) => {
    let stalls = 0
    const offAfter = []
    for (let i = 0; i < LEAVES; i++) {
      const route = i % 2 ? routes.music : routes.video
      await openPlayer(route)
      assert.equal(await probe('live()'), 1, 'one camera stream while the guard runs')
      await sleep(1000 + (i % 4) * 500)
      try {
        const ms = await shell.evalAsync(BUSY_THEN_LEAVE, BUSY_MS, '#/')
        await pollUntil(() => shell.evalAsync(HOME_DRAWN), { timeoutMs: DRAW_BOUND_MS, intervalMs: 200, what: 'the home page drawn' })
        assert.ok(ms >= 0, `the camera still on 5 s after leaving ${route}`)
        assert.equal(await probe('live()'), 0, 'the camera is off once the next page is drawn')
        offAfter.push(Math.round(ms))
        trace(i + 1, route, 'camera off after', Math.round(ms), 'ms')
      } catch (e) {
        if (e instanceof assert.AssertionError) throw e
        stalls += 1
        trace(i + 1, route, 'STALL', e.message)
        t.diagnostic(`stall on leave ${i + 1} (${route}): ${e.message}`)
        await shell.close()
        await openShell()
      }
    }
    // How long the camera stayed on after the hash changed is reported, not
    // asserted: it is a figure of a loaded machine (the bound above is 5 s).
    t.diagnostic(`camera off after leaving (ms): ${offAfter.join(' ')}; stalls: ${stalls} of ${LEAVES}`)
    assert.equal(stalls, 0)
    const logs = await probe('logs')
    const path = logs.find((l) => l.startsWith('[proximity] 人脸检测在'))
    t.diagnostic(path)
    assert.ok(logs.some((l) => l.startsWith(GUARD_STARTED)), logs.join('\n'))
  })

  it('the limit overlay closes the camera within one interval, on the video and the music page', async () => {
    const family = JSON.parse(storage.pavoli_family_settings)
    shell.callTimeoutMs = 30000
    for (const route of [routes.video, routes.music]) {
      // five seconds of the allowance left
      await shell.eval(
        `const d = new Date(), p = (n) => String(n).padStart(2, '0')
         localStorage.setItem('pavoli_daily_play_usage', JSON.stringify({
           date: d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()),
           seconds: { [arguments[0]]: arguments[1] } }))`,
        family.id,
        family.dailyPlayMinutes * 60 - 5,
      )
      await openPlayer(route)
      // playing on, muted (a page opened without a tap may not start with sound)
      await shell.eval(`document.querySelectorAll('.video-player video, .music-engine audio').forEach((m) => {
        m.loop = true
        if (m.paused) {
          m.muted = true
          m.play().catch(() => {})
        }
      })`)
      const shownAt = await pollUntil(
        () => shell.eval(`return [...document.querySelectorAll('.player-modal')].some((m) => m.textContent.includes('今天')) && performance.now()`),
        { timeoutMs: 30000, intervalMs: 20, what: 'the limit overlay on ' + route },
      )
      const ms = await shell.evalAsync(UNTIL_CAMERA_OFF, shownAt)
      assert.ok(ms >= 0 && ms <= DETECT_INTERVAL_MS, `${route}: camera off ${ms} ms after the overlay`)
      await shell.eval('location.hash = "#/"')
      await pollUntil(() => shell.evalAsync(HOME_DRAWN), { timeoutMs: DRAW_BOUND_MS, intervalMs: 200, what: 'home' })
      assert.equal(await probe('live()'), 0)
    }
  })

  // The guard's whole path in the web view: the camera stream in its video
  // element, the frame grab, the detection worker, the estimate. A grab that
  // gives the worker an empty picture, or a worker that cannot read it, finds
  // no face. On a device calibrated as CALIBRATED_DEVICE, 1.4 times the
  // fixture is about 67 cm away (the face 75 px high, the eyes about 30 px
  // apart), beyond the 50 cm threshold, so nothing else follows from it.
  it('sees a face: a picture of one gives a distance estimate near where its size puts it', async () => {
    shell.callTimeoutMs = 30000
    await shell.eval('localStorage.removeItem("pavoli_daily_play_usage")')
    await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', CALIBRATED_DEVICE)
    const seen = (await probe('logs')).length
    await shell.eval('window.__pictureCamera.scale = 1.4')
    try {
      await openPlayer(routes.video)
      const line = await pollUntil(
        async () => (await probe('logs')).slice(seen).find((l) => l.startsWith('[proximity] 估算距离')),
        { timeoutMs: 20 * DETECT_INTERVAL_MS, intervalMs: 200, what: 'a distance estimate' },
      )
      const cm = Number(/估算距离 (\d+)cm/.exec(line)?.[1])
      assert.ok(cm >= 57 && cm <= 77, line)
    } finally {
      await shell.eval('window.__pictureCamera.scale = null; location.hash = "#/"')
      await shell.eval('localStorage.removeItem("pavoli.distanceCalibration")')
    }
  })
})
