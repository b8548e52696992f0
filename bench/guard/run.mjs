// The distance guard's cost and its estimates, in the real shell (WebKitGTK)
// and in Chromium, in one run. Not part of the test suite.
//
//   PAVOLI_BUILD_DIR=$PWD/build xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node bench/guard/run.mjs [READINGS]
//
// The page's camera is replaced by a canvas stream showing the test face
// (e2e/fixtures/distance-face.jpg) at 1.0x, 1.6x and 2.4x on a 640 x 480 grey
// picture, so both engines see the same pictures through the guard's real
// path: the video element, the frame grab, the detection worker (or the
// main-thread fallback), the estimate. For each size the video page plays
// its episode (looped) with the guard on for READINGS readings (default 15);
// a last window plays it with the camera refused (guard off) for the same
// time. From /proc: the page's main thread CPU and the whole page process's
// CPU in each window; the guard's share is the difference to the guard-off
// window. Detection times are the worker round trips timed in the page.
import { readFileSync, readdirSync } from 'node:fs'
import { cpus, loadavg } from 'node:os'
import { join } from 'node:path'
import { launchBrowser, openPage, serveDir } from '../../e2e/lib/browser.mjs'
import { startFamilyService } from '../../e2e/lib/family-service.mjs'
import { pageDir, storageFor } from '../../e2e/lib/player-fixture.mjs'
import { PAGE_ORIGIN, childPids, launchShell, pollUntil, sleep } from '../../e2e/lib/shell.mjs'
import { DETECT_INTERVAL_MS, estimateCm } from '../../src/eyecare/proximityRules.js'

const READINGS = Number(process.argv[2]) || 15
const SCALES = [1.0, 1.6, 2.4]
const FACE = readFileSync(new URL('../../e2e/fixtures/distance-face.jpg', import.meta.url)).toString('base64')
const TICK = 100 // clock ticks per second in /proc

// ---- the page side: a canvas camera and the worker's round trips

const HARNESS = (face) => {
  if (window.__bench) return
  const bench = { scale: 1, refuse: false, trips: [], heights: [] }
  window.__bench = bench
  const img = new Image()
  img.src = 'data:image/jpeg;base64,' + face
  const canvas = document.createElement('canvas')
  canvas.width = 640
  canvas.height = 480
  const ctx = canvas.getContext('2d')
  const draw = () => {
    ctx.fillStyle = '#808080'
    ctx.fillRect(0, 0, 640, 480)
    if (!img.complete) return
    const side = 240 * bench.scale
    ctx.drawImage(img, (640 - side) / 2, (480 - side) / 2, side, side)
  }
  setInterval(draw, 200)
  navigator.mediaDevices.getUserMedia = async () => {
    if (bench.refuse) throw Object.assign(new Error('refused for the bench'), { name: 'NotAllowedError' })
    draw()
    return canvas.captureStream(5)
  }
  const Original = window.Worker
  window.Worker = class extends Original {
    constructor(...args) {
      super(...args)
      const sent = new Map()
      const post = this.postMessage.bind(this)
      this.postMessage = (message, transfer) => {
        if (message?.type === 'detect') sent.set(message.id, performance.now())
        post(message, transfer)
      }
      this.addEventListener('message', ({ data }) => {
        if (data?.type !== 'result' || !sent.has(data.id)) return
        bench.trips.push(performance.now() - sent.get(data.id))
        bench.heights.push(data.height)
        sent.delete(data.id)
      })
    }
  }
}

// ---- /proc

function threadTicks(pid) {
  const out = {}
  for (const tid of readdirSync(`/proc/${pid}/task`)) {
    try {
      const stat = readFileSync(`/proc/${pid}/task/${tid}/stat`, 'utf8')
      const f = stat.slice(stat.lastIndexOf(')') + 2).split(' ')
      out[tid] = Number(f[11]) + Number(f[12])
    } catch {}
  }
  return out
}

function cpuOf(pid) {
  const t = threadTicks(pid)
  return { main: t[String(pid)] ?? 0, all: Object.values(t).reduce((a, b) => a + b, 0) }
}

function processes() {
  const out = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      out.push({ pid: Number(name), cmd: readFileSync(`/proc/${name}/cmdline`, 'utf8').replace(/\0/g, ' ') })
    } catch {}
  }
  return out
}

// The page's process: the shell's web process, or Chromium's busiest renderer.
function pageProcess(host, shellPid) {
  if (host === 'shell') {
    const web = [...childPids(shellPid)].find((p) => /WebKitWebProcess/.test(readFileSync(`/proc/${p}/cmdline`, 'utf8')))
    if (!web) throw new Error('no web process')
    return web
  }
  const renderers = processes().filter((p) => /chromium.*--type=renderer/.test(p.cmd) && !/--extension-process/.test(p.cmd))
  return renderers.map((p) => [p.pid, cpuOf(p.pid).all]).sort((a, b) => b[1] - a[1])[0]?.[0]
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length ? s[Math.floor(s.length / 2)] : NaN
}
const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length ? s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)] : NaN
}

// ---- one host

async function measureHost(host, driver, route) {
  const rows = []
  const windowMs = READINGS * DETECT_INTERVAL_MS
  const windows = [...SCALES.map((scale) => ({ scale })), { off: true }]
  let pid = null
  for (const w of windows) {
    await driver.eval(`Object.assign(window.__bench, { scale: ${w.scale ?? 1}, refuse: ${!!w.off}, trips: [], heights: [] })`)
    const startedBefore = await driver.eval(`return window.__benchLogs.filter((l) => l.startsWith('[proximity] 距离守护已启动')).length`)
    await driver.eval(`location.hash = ${JSON.stringify(route)}`)
    // playing on, muted (a page opened without a tap may not start with sound)
    const playing = `const v = document.querySelector('.video-player video')
      if (!v) return false
      v.loop = true
      if (!v.paused) return true
      v.muted = true
      v.play().catch(() => {})
      return false`
    await pollUntil(() => driver.eval(playing), {
      timeoutMs: 60000,
      what: 'the video playing',
    })
    if (!w.off) {
      await pollUntil(async () => (await driver.eval(`return window.__benchLogs.filter((l) => l.startsWith('[proximity] 距离守护已启动')).length`)) > startedBefore, {
        timeoutMs: 90000,
        what: 'the guard',
      })
    }
    await sleep(2 * DETECT_INTERVAL_MS) // settle
    pid ??= pageProcess(host, driver.shellPid)
    await driver.eval('window.__bench.trips = []; window.__bench.heights = []')
    const before = cpuOf(pid)
    const t0 = Date.now()
    await sleep(windowMs)
    const after = cpuOf(pid)
    const wallMs = Date.now() - t0
    const b = await driver.eval('return window.__bench')
    const path = await driver.eval(`return window.__benchLogs.filter((l) => l.startsWith('[proximity] 人脸检测在')).at(-1) ?? ''`)
    rows.push({
      ...w,
      wallMs,
      mainMs: ((after.main - before.main) * 1000) / TICK,
      allMs: ((after.all - before.all) * 1000) / TICK,
      trips: b.trips,
      heights: b.heights,
      path,
    })
    await driver.eval('location.hash = "#/"')
    await sleep(1500)
  }
  const off = rows.find((r) => r.off)
  const out = []
  for (const r of rows.filter((x) => !x.off)) {
    const readings = Math.max(1, r.trips.length)
    const faces = r.heights.filter((h) => h > 0)
    out.push({
      host,
      scale: r.scale,
      readings: r.trips.length,
      detectMedian: median(r.trips),
      detectP95: p95(r.trips),
      mainPerReading: (r.mainMs - (off.mainMs * r.wallMs) / off.wallMs) / readings,
      guardShare: (r.allMs - (off.allMs * r.wallMs) / off.wallMs) / r.wallMs,
      estimateCm: faces.length ? Math.round(estimateCm(median(faces))) : null,
      faceReadings: faces.length,
      path: r.path,
    })
  }
  return out
}

const LOG_HOOK = () => {
  window.__benchLogs = []
  for (const level of ['info', 'warn']) {
    const original = console[level].bind(console)
    console[level] = (...args) => {
      if (String(args[0]).startsWith('[proximity]')) window.__benchLogs.push(args.map(String).join(' '))
      original(...args)
    }
  }
}

async function main() {
  const service = await startFamilyService()
  const { token, family } = await service.login()
  const storage = storageFor({ token, family })
  const detail = await service.api('/api/kids/collections/bobo-bear', { token })
  const route = `#/play/bobo-bear/${detail.body.episodes[0].id}`
  const results = []
  const load = [loadavg()[0]]
  try {
    // the shell
    const shell = await launchShell()
    try {
      await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', storage)
      await shell.navigate(`${PAGE_ORIGIN}/index.html#/`)
      await shell.eval(`(${LOG_HOOK})(); (${HARNESS})(arguments[0])`, FACE)
      const driver = { eval: (s) => shell.eval(s), shellPid: shell.pid }
      results.push(...(await measureHost('shell', driver, route)))
    } finally {
      await shell.close()
    }
    load.push(loadavg()[0])
    // Chromium
    const site = await serveDir(pageDir, { policy: 'shell' })
    const browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required', '--renderer-process-limit=1'] })
    try {
      const { page } = await openPage(browser, site.url('/#/'), {
        initScript: (s) => {
          if (!sessionStorage.getItem('seeded')) {
            sessionStorage.setItem('seeded', '1')
            for (const [k, v] of Object.entries(s.storage)) localStorage.setItem(k, v)
          }
        },
        initArg: { storage },
      })
      await page.reload()
      await page.evaluate(`(${LOG_HOOK})(); (${HARNESS})(${JSON.stringify(FACE)})`)
      const driver = { eval: (s) => page.evaluate(`(() => { ${s} })()`) }
      results.push(...(await measureHost('chromium', driver, route)))
    } finally {
      await browser.close()
      await site.close()
    }
    load.push(loadavg()[0])
  } finally {
    await service.stop()
  }

  const fmt = (x, d = 1) => (x === null || Number.isNaN(x) ? '-' : x.toFixed(d))
  console.log(`cores: ${cpus().length}; load average (1 min) at start / after the shell / at the end: ${load.map((l) => l.toFixed(2)).join(' / ')}`)
  console.log('| host | size | readings | detection ms median | p95 | main thread ms / reading | guard CPU % of a core | estimate cm | size x estimate |')
  console.log('|---|---|---|---|---|---|---|---|---|')
  for (const r of results) {
    console.log(
      `| ${r.host} | ${r.scale.toFixed(1)}x | ${r.readings} | ${fmt(r.detectMedian)} | ${fmt(r.detectP95)} | ${fmt(r.mainPerReading)} | ${fmt(r.guardShare * 100)} | ${r.estimateCm ?? '-'} | ${r.estimateCm ? (r.estimateCm * r.scale).toFixed(0) : '-'} |`,
    )
  }
  for (const host of ['shell', 'chromium']) {
    const inRange = results.filter((r) => r.host === host && r.estimateCm >= 40 && r.estimateCm <= 70)
    const products = inRange.map((r) => r.estimateCm * r.scale)
    const spread = products.length > 1 ? (Math.max(...products) - Math.min(...products)) / Math.min(...products) : NaN
    console.log(`${host}: ${results.find((r) => r.host === host)?.path}; size x estimate within 40-70 cm differ by ${fmt(spread * 100)} %`)
  }
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
