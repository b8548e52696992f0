// The distance guard's cost and its estimates, in the real shell (WebKitGTK)
// and in Chromium, in one run. Not part of the test suite.
//
//   PAVOLI_BUILD_DIR=$PWD/build xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node bench/guard/run.mjs [READINGS]
//   BENCH_HOSTS=shell (or chromium) measures one host only.
//
// The page's camera shows the test face (e2e/fixtures/distance-face.jpg) at
// 1.0x, 1.4x, 1.7x and 2.1x on a 640 x 480 grey picture (a canvas stream,
// e2e/lib/picture-camera.mjs), so both engines see the same pictures through
// the guard's real path: the video element, the frame grab, the detection
// worker (or the main-thread fallback), the estimate. The video page plays
// its episode (looped) in windows of READINGS readings (default 15) that
// alternate: the guard on with one size, then the guard off (the camera
// refused, the video still playing) for the same time, and so on. From /proc:
// the page's main thread CPU and the whole page process's CPU in each window;
// the guard's cost is the on window minus the off window right after it,
// and the summary takes the median over those pairs. Detection times are
// the worker round trips timed in the page. The output ends with a Markdown
// table ready for the README.
import { readFileSync, readdirSync } from 'node:fs'
import { cpus, loadavg } from 'node:os'
import { launchBrowser, openPage, serveDir } from '../../e2e/lib/browser.mjs'
import { startFamilyService } from '../../e2e/lib/family-service.mjs'
import { FACE_JPEG, PICTURE_CAMERA } from '../../e2e/lib/picture-camera.mjs'
import { pageDir, storageFor } from '../../e2e/lib/player-fixture.mjs'
import { PAGE_ORIGIN, childPids, launchShell, pollUntil, sleep } from '../../e2e/lib/shell.mjs'
import { DETECT_INTERVAL_MS, estimateCm } from '../../src/eyecare/proximityRules.js'

const READINGS = Number(process.argv[2]) || 15
const SCALES = [1.0, 1.4, 1.7, 2.1]
const HOSTS = (process.env.BENCH_HOSTS || 'shell,chromium').split(',')
const TICK = 100 // clock ticks per second in /proc

// ---- the page side: a refusable picture camera and the worker's round trips

const HARNESS = () => {
  if (window.__bench) return
  const bench = { refuse: false, trips: [], heights: [], calls: [], work: [] }
  window.__bench = bench
  // The synchronous part of the guard's frame grab and post, timed in the
  // page: what the reading itself holds the main thread for.
  const grab = window.createImageBitmap
  let grabMs = 0
  window.createImageBitmap = function (...args) {
    const t = performance.now()
    try {
      return grab.apply(this, args)
    } finally {
      grabMs = performance.now() - t
    }
  }
  // on the prototype, like the picture camera (WebKit forgets properties of
  // a collected navigator.mediaDevices wrapper)
  const proto = MediaDevices.prototype
  const open = proto.getUserMedia
  proto.getUserMedia = async function (constraints) {
    if (bench.refuse) throw Object.assign(new Error('refused for the bench'), { name: 'NotAllowedError' })
    return open.call(this, constraints)
  }
  // While the guard is off, the picture camera runs all the same (drawn and
  // captured, nobody watching), so that the difference is the guard's.
  bench.holdPicture = async () => {
    bench.held = await open.call(navigator.mediaDevices, { video: true })
  }
  bench.dropPicture = () => {
    for (const t of bench.held?.getTracks() ?? []) t.stop()
    bench.held = null
  }
  const Original = window.Worker
  window.Worker = class extends Original {
    constructor(...args) {
      super(...args)
      const sent = new Map()
      const post = this.postMessage.bind(this)
      this.postMessage = (message, transfer) => {
        if (message?.type !== 'detect') return post(message, transfer)
        const t = performance.now()
        post(message, transfer)
        const now = performance.now()
        bench.calls.push(grabMs + now - t)
        sent.set(message.id, now)
      }
      this.addEventListener('message', ({ data }) => {
        if (data?.type !== 'result' || !sent.has(data.id)) return
        bench.trips.push(performance.now() - sent.get(data.id))
        bench.heights.push(data.height)
        if (data.detectMs !== undefined) bench.work.push([data.prepMs, data.detectMs])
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
  const m = Math.floor(s.length / 2)
  return s.length ? (s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2) : NaN
}
const p95 = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length ? s[Math.min(s.length - 1, Math.ceil(s.length * 0.95) - 1)] : NaN
}

const STARTED = `return window.__benchLogs.filter((l) => l.startsWith('[proximity] 距离守护已启动')).length`

// One window: the video page playing for READINGS intervals while the
// picture camera shows the face at `scale`, the guard on, or off (the
// camera refused).
async function measureWindow(host, driver, route, scale, on, state) {
  await driver.eval(`window.__pictureCamera.scale = ${scale}
    Object.assign(window.__bench, { refuse: ${!on}, trips: [], heights: [], calls: [], work: [] })`)
  if (!on) await driver.eval('return window.__bench.holdPicture().then(() => true)')
  const startedBefore = await driver.eval(STARTED)
  await driver.eval(`location.hash = ${JSON.stringify(route)}`)
  // playing on, muted (a page opened without a tap may not start with sound)
  const playing = `const v = document.querySelector('.video-player video')
    if (!v) return false
    v.loop = true
    if (!v.paused) return true
    v.muted = true
    v.play().catch(() => {})
    return false`
  await pollUntil(() => driver.eval(playing), { timeoutMs: 60000, what: 'the video playing' })
  if (on) {
    await pollUntil(async () => (await driver.eval(STARTED)) > startedBefore, { timeoutMs: 90000, what: 'the guard' })
  }
  await sleep(2 * DETECT_INTERVAL_MS) // settle
  state.pid ??= pageProcess(host, driver.shellPid)
  await driver.eval('window.__bench.trips = []; window.__bench.heights = []; window.__bench.calls = []; window.__bench.work = []')
  const before = cpuOf(state.pid)
  const t0 = Date.now()
  await sleep(READINGS * DETECT_INTERVAL_MS)
  const after = cpuOf(state.pid)
  const wallMs = Date.now() - t0
  const b = await driver.eval('return { trips: window.__bench.trips, heights: window.__bench.heights, calls: window.__bench.calls, work: window.__bench.work }')
  await driver.eval('window.__bench.dropPicture(); location.hash = "#/"')
  await sleep(1500)
  return {
    wallMs,
    mainMs: ((after.main - before.main) * 1000) / TICK,
    allMs: ((after.all - before.all) * 1000) / TICK,
    trips: b.trips,
    heights: b.heights,
    calls: b.calls,
    work: b.work,
  }
}

// Windows on, off, on, off ...: one pair per size.
async function measureHost(host, driver, route) {
  const state = { pid: null }
  const load = [loadavg()[0]]
  const rows = []
  for (const scale of SCALES) {
    const on = await measureWindow(host, driver, route, scale, true, state)
    const off = await measureWindow(host, driver, route, scale, false, state)
    const faces = on.heights.filter((h) => h > 0)
    const cm = faces.length ? estimateCm(median(faces)) : null
    rows.push({
      scale,
      readings: on.trips.length,
      faceReadings: faces.length,
      trips: on.trips,
      calls: on.calls,
      work: on.work,
      detectMedian: median(on.trips),
      detectP95: p95(on.trips),
      // the off window scaled to the on window's length
      mainPerReading: (on.mainMs - (off.mainMs * on.wallMs) / off.wallMs) / Math.max(1, on.trips.length),
      guardShare: on.allMs / on.wallMs - off.allMs / off.wallMs,
      estimate: cm === null ? null : Math.round(cm),
      product: cm === null ? null : cm * scale,
    })
  }
  load.push(loadavg()[0])
  const path = await driver.eval(`return window.__benchLogs.filter((l) => l.startsWith('[proximity] 人脸检测在')).at(-1) ?? ''`)
  return { host, rows, load, path }
}

// Size x estimate of the sizes estimated between 40 and 70 cm: the largest
// distance from their median, and max / min - 1.
function proportionality(rows) {
  const products = rows.filter((r) => r.estimate >= 40 && r.estimate <= 70).map((r) => r.product)
  if (products.length < 2) return { count: products.length, fromMedian: NaN, spread: NaN }
  const m = median(products)
  return {
    count: products.length,
    fromMedian: Math.max(...products.map((p) => Math.abs(p - m) / m)),
    spread: Math.max(...products) / Math.min(...products) - 1,
  }
}

const LOG_HOOK = () => {
  if (window.__benchLogs) return
  window.__benchLogs = []
  for (const level of ['info', 'warn']) {
    const original = console[level].bind(console)
    console[level] = (...args) => {
      if (String(args[0]).startsWith('[proximity]')) window.__benchLogs.push(args.map(String).join(' '))
      original(...args)
    }
  }
}

const INSTALL = `(${LOG_HOOK})(); (${PICTURE_CAMERA})(${JSON.stringify(FACE_JPEG)}); (${HARNESS})()`

async function main() {
  const service = await startFamilyService()
  const { token, family } = await service.login()
  const storage = storageFor({ token, family })
  const detail = await service.api('/api/kids/collections/bobo-bear', { token })
  const route = `#/play/bobo-bear/${detail.body.episodes[0].id}`
  const hosts = []
  try {
    if (HOSTS.includes('shell')) {
      const shell = await launchShell()
      try {
        await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', storage)
        await shell.navigate(`${PAGE_ORIGIN}/index.html#/`)
        await shell.eval(INSTALL)
        const driver = { eval: (s) => shell.eval(s), shellPid: shell.pid }
        hosts.push(await measureHost('shell', driver, route))
      } finally {
        await shell.close()
      }
    }
    if (HOSTS.includes('chromium')) {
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
        await page.evaluate(INSTALL)
        const driver = { eval: (s) => page.evaluate(`(() => { ${s} })()`) }
        hosts.push(await measureHost('chromium', driver, route))
      } finally {
        await browser.close()
        await site.close()
      }
    }
  } finally {
    await service.stop()
  }
  report(hosts)
}

const fmt = (x, d = 1) => (x === null || x === undefined || Number.isNaN(x) ? '-' : x.toFixed(d))

function report(hosts) {
  const date = new Date().toISOString().slice(0, 10)
  const lines = []
  lines.push(`${date}, ${cpus().length} cores, \`run.mjs ${READINGS}\`; load average (1 min) before / after each host: ` +
    hosts.map((h) => `${h.host} ${h.load.map((l) => l.toFixed(2)).join(' / ')}`).join('; ') + '.')
  lines.push('')
  lines.push('| host | size | readings (with a face) | detection ms median | p95 | grab + post ms median | main thread ms / reading | guard CPU % of a core | estimate cm | size x estimate |')
  lines.push('|---|---|---|---|---|---|---|---|---|---|')
  for (const h of hosts) {
    for (const r of h.rows) {
      lines.push(`| ${h.host} | ${r.scale.toFixed(1)}x | ${r.readings} (${r.faceReadings}) | ${fmt(r.detectMedian)} | ${fmt(r.detectP95)} | ${fmt(median(r.calls), 2)} | ` +
        `${fmt(r.mainPerReading)} | ${fmt(r.guardShare * 100)} | ${r.estimate ?? '-'} | ${fmt(r.product, 0)} |`)
    }
    const all = h.rows.flatMap((r) => r.trips)
    const calls = h.rows.flatMap((r) => r.calls)
    lines.push(`| **${h.host}** | **all** | ${all.length} | **${fmt(median(all))}** | **${fmt(p95(all))}** | **${fmt(median(calls), 2)}** | ` +
      `**${fmt(median(h.rows.map((r) => r.mainPerReading)))}** | **${fmt(median(h.rows.map((r) => r.guardShare)) * 100)}** | | |`)
  }
  lines.push('')
  for (const h of hosts) {
    const p = proportionality(h.rows)
    lines.push(`- ${h.host}: ${h.path || 'no detection path logged'}; ${p.count} sizes estimated between 40 and 70 cm, ` +
      `size x estimate at most ${fmt(p.fromMedian * 100)} % from their median (max / min ${fmt(p.spread * 100)} % apart).`)
    const work = h.rows.flatMap((r) => r.work)
    if (work.length) {
      lines.push(`  Inside the worker, medians: the picture's pixels ${fmt(median(work.map((w) => w[0])))} ms, ` +
        `the detector ${fmt(median(work.map((w) => w[1])))} ms (the rest of a round trip is messaging and waiting for a core).`)
    }
  }
  console.log(lines.join('\n'))
}

main().catch((e) => {
  console.error(e)
  process.exit(1)
})
