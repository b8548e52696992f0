// From a tap to something playing: the real shell and Chromium, alternating
// in one run, against the real family service and its demo media.
//
//   PAVOLI_BUILD_DIR=build-x xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node bench/start/run.mjs [ROUNDS]
//
// Each round loads the page afresh on the home page, lets it settle, then
// makes the taps of one case with real input (WebDriver in the shell,
// Playwright in Chromium). The page records, on its own clock:
//   tap      the pointerdown of the measured tap
//   click    its click event, where every time is counted from (the driver's
//            press and release are apart by its own IPC, shown on its own)
//   route    the first history change after it
//   mounted  the page's "pavoli:page" mark (the player page was set up)
//   data     the page's "pavoli:data" mark (its service answer arrived)
//   player   the page's "pavoli:player" mark (the player was built)
//   media    the media element's time running, plus one animation frame
//            (for the book: its first page's canvas in place, plus one frame)
// and which media path the video player took (plain element, MP4 plugin, HLS
// plugin; "warmed" when its element was there before the tap).
import { launchBrowser, openPage, serveDir } from '../../e2e/lib/browser.mjs'
import { startFamilyService } from '../../e2e/lib/family-service.mjs'
import { clickReal, collectionIds, demoFamily, pageDir, storageFor } from '../../e2e/lib/player-fixture.mjs'
import { databaseFile } from '../../e2e/browse-fixture.mjs'
import { PAGE_ORIGIN, launchShell, pollUntil, sleep } from '../../e2e/lib/shell.mjs'

const rounds = Number(process.argv[2] || 5)
const SETTLE_MS = 2500
// Narrowing a run while looking into one case: START_CASES=HLS,music START_ENGINES=shell.
// START_MARKS=1 also prints every User Timing mark of each round, from the click.
const only = (list, names) => (list ? names.filter((n) => list.split(',').some((w) => n.includes(w))) : names)
const SHOW_MARKS = !!process.env.START_MARKS

// In-page probe, installed before the measured tap (or at document start for "direct").
const PROBE = `(() => {
  const m = (window.__startProbe = { t: {}, path: null })
  const at = (k) => { if (m.t[k] === undefined) m.t[k] = performance.now() }
  window.addEventListener('pointerdown', () => { at('tap'); m.pre = new Set(document.querySelectorAll('video, audio')) }, { capture: true, once: true })
  window.addEventListener('click', () => at('click'), { capture: true, once: true })
  // Media events do not bubble; a capturing listener on the window sees them all.
  for (const ev of ['loadstart', 'loadedmetadata', 'loadeddata', 'canplay', 'play', 'playing', 'waiting', 'timeupdate'])
    window.addEventListener(ev, (e) => { if (m.t.tap !== undefined && !m.t['media:' + ev]) { m.t['media:' + ev] = 1; performance.mark('media:' + ev + ' ' + e.target.tagName.toLowerCase()) } }, { capture: true })
  for (const name of ['pushState', 'replaceState']) {
    const orig = history[name]
    history[name] = function (...a) { if (m.t.tap !== undefined) at('route'); return orig.apply(this, a) }
  }
  const media = () => document.querySelector('.video-player video, .music-engine audio')
  const tick = () => {
    const names = { page: 'mounted', data: 'data', player: 'player' }
    for (const e of performance.getEntriesByType('mark')) {
      const k = names[e.name.replace(/^pavoli:/, '')]
      if (k && m.t[k] === undefined && m.t.tap !== undefined && e.startTime >= m.t.tap) m.t[k] = e.startTime
    }
    const v = media()
    if (v && !m.path && v.tagName === 'VIDEO') m.path = (m.pre?.has(v) ? 'warmed ' : '') + (v.src.startsWith('blob:') ? 'plugin (MSE)' : 'plain element')
    const book = document.querySelector('.book-base canvas')
    if (m.t.running === undefined && ((v && v.currentTime > 0 && !v.paused) || book)) {
      m.t.running = performance.now()
      m.marks = performance.getEntriesByType('mark').filter((e) => e.startTime >= m.t.click).map((e) => [e.name, Math.round(e.startTime - m.t.click)])
      requestAnimationFrame(() => (m.t.media = performance.now()))
      return
    }
    requestAnimationFrame(tick)
  }
  requestAnimationFrame(tick)
})()`

const CASES = {
  'MP4 from the collection page': { start: (ids) => `/collection/bobo-bear`, tap: '.collection-card__start' },
  // The home page's "continue watching" row opens the player's address directly.
  'MP4 by direct address': { start: () => `/`, tap: '.home-recent__tile' },
  'HLS from the collection page': { start: () => `/collection/ocean-hls`, tap: '.collection-card__start' },
  'music from its home tile': { start: () => `/`, tap: '[data-slug="bedtime-songs"]' },
  'book, first page drawn': { start: () => `/collection/colors-book`, tap: '.collection-card__start' },
}

// ---- the two engines, with the same operations, against one family service

const service = await startFamilyService()
const ids = await collectionIds(databaseFile(service.dataDir), demoFamily)
const bobo = ids['bobo-bear']
const history = {
  video: [{ slug: 'bobo-bear', collectionId: bobo.id, episodeId: bobo.episodes[1], collectionTitle: '小熊波波的一天', episodeTitle: '第 2 集', coverUrl: '', at: Date.now() }],
  audio: [],
}
const withHistory = (storage) => ({ ...storage, pavoli_play_history: JSON.stringify(history) })

async function shellEngine() {
  const shell = await launchShell()
  const storage = withHistory(storageFor(await service.login()))
  await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', storage)
  let loads = 0
  return {
    name: 'shell',
    ids,
    async open(hash) {
      // The same history every round (the players add to it).
      await shell.eval('localStorage.setItem("pavoli_play_history", arguments[0])', storage.pavoli_play_history)
      // A new query each time: a fresh document, never a same-document hash change.
      await shell.navigate(`${PAGE_ORIGIN}/index.html?round=${++loads}#${hash}`)
    },
    eval: (src, ...args) => shell.eval(src, ...args),
    tap: (selector) => clickReal(shell, selector),
    // Still while the other engine measures: no media, no animation.
    rest: () => shell.eval('for (const m of document.querySelectorAll("video, audio")) m.pause(); document.body.replaceChildren(); return true'),
    close: () => shell.close(),
  }
}

async function chromiumEngine() {
  const origin = new URL(service.baseUrl).origin
  const site = await serveDir(pageDir, {
    policy: 'shell',
    policyExtra: { 'connect-src': origin, 'img-src': origin, 'media-src': origin },
  })
  const browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] })
  const storage = withHistory(storageFor(await service.login()))
  let current = null
  return {
    name: 'chromium',
    ids,
    async open(hash) {
      await current?.close()
      current = await openPage(browser, site.url(`/#${hash}`), {
        initScript: (s) => {
          for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
        },
        initArg: storage,
      })
    },
    eval: (src, ...args) => current.page.evaluate(new Function(...args.map((_, i) => 'a' + i), src.replace(/arguments\[(\d)\]/g, 'a$1')), ...args),
    tap: (selector) => current.page.locator(selector).first().click(),
    async rest() {
      await current?.close()
      current = null
    },
    async close() {
      await current?.close()
      await browser.close()
      await site.close()
    },
  }
}

// ---- one measurement

async function measure(engine, name) {
  const c = CASES[name]
  {
    await engine.open('/')
    await pollUntil(() => engine.eval('return !!document.querySelector(".home-page")'), { what: 'home' })
    await sleep(SETTLE_MS) // the home page draws, then warms up in idle time
    const hash = c.start(engine.ids)
    if (hash !== '/') {
      await engine.eval('location.hash = "#" + arguments[0]; return true', hash)
      await pollUntil(() => engine.eval('return !!document.querySelector(arguments[0])', c.tap), { what: c.tap })
      await sleep(SETTLE_MS)
    } else {
      await pollUntil(() => engine.eval('return !!document.querySelector(arguments[0])', c.tap), { what: c.tap })
    }
    await engine.eval(`${PROBE}; return true`)
    await engine.tap(c.tap)
  }
  const m = await pollUntil(() => engine.eval('const m = window.__startProbe; return m && m.t.media !== undefined ? m : null'), {
    timeoutMs: 30000,
    intervalMs: 50,
    what: `${name} in ${engine.name}`,
  })
  const t = m.t
  const since = (a, b) => (t[a] !== undefined && t[b] !== undefined ? Math.round(t[a] - t[b]) : null)
  if (SHOW_MARKS) process.stderr.write(`  marks from the click: ${JSON.stringify(m.marks)}\n`)
  return {
    total: since('media', 'click'),
    press: since('click', 'tap'),
    pageRoute: since('route', 'click'),
    mounted: since('mounted', 'route'),
    data: since('data', 'mounted'),
    player: since('player', 'data'),
    media: since('media', 'player'),
    path: m.path,
  }
}

// ---- the run

const median = (xs) => {
  const s = xs.filter((x) => x !== null).sort((a, b) => a - b)
  return s.length ? s[Math.floor((s.length - 1) / 2)] : null
}
const range = (xs) => {
  const s = xs.filter((x) => x !== null)
  return s.length ? `${Math.min(...s)}–${Math.max(...s)}` : '-'
}

const results = {}
const engines = []
for (const [name, make] of only(process.env.START_ENGINES, ['shell', 'chromium']).map((n) => [n, { shell: shellEngine, chromium: chromiumEngine }[n]])) {
  if (make) engines.push(await make())
}
try {
  for (let r = 0; r < rounds; r++) {
    for (const name of only(process.env.START_CASES, Object.keys(CASES))) {
      for (const engine of r % 2 ? [...engines].reverse() : engines) {
        const row = await measure(engine, name)
        await engine.rest()
        ;((results[name] ??= {})[engine.name] ??= []).push(row)
        process.stderr.write(`round ${r + 1} ${engine.name} ${name}: ${JSON.stringify(row)}\n`)
      }
    }
  }
} finally {
  for (const e of engines) await e.close()
  await service.stop()
}

console.log(`\n${rounds} rounds, load average ${(await import('node:os')).loadavg().map((x) => x.toFixed(1)).join(' ')}`)
console.log('| Tap → | engine | total median (range) | click→route | route→mounted | mounted→data | data→player | player→media | media path | press→click (driver) |')
console.log('|---|---|---|---|---|---|---|---|---|---|')
for (const [name, byEngine] of Object.entries(results)) {
  for (const [engine, rows] of Object.entries(byEngine)) {
    const col = (k) => median(rows.map((x) => x[k]))
    const paths = [...new Set(rows.map((x) => x.path).filter(Boolean))].join(', ') || '-'
    console.log(
      `| ${name} | ${engine} | ${col('total')} (${range(rows.map((x) => x.total))}) | ${col('pageRoute')} | ${col('mounted')} | ${col('data')} | ${col('player')} | ${col('media')} | ${paths} | ${col('press')} |`,
    )
  }
}
