// From a tap to something playing: the real shell and Chromium, alternating
// in one run, against the real family service and its demo media.
//
//   PAVOLI_BUILD_DIR=build-x xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node bench/start/run.mjs [ROUNDS]
//
// Each round loads the page afresh on the home page, lets it settle, then
// makes the taps of one case with real input (WebDriver in the shell,
// Playwright in Chromium). The page records, on its own clock:
//   tap      the pointerdown of the measured tap (for "direct": the document's start)
//   route    the first history change after it
//   mounted  the page's "pavoli:page" mark (the player page was set up)
//   data     the page's "pavoli:data" mark (its service answer arrived)
//   player   the page's "pavoli:player" mark (the player was built)
//   media    the media element's time running, plus one animation frame
//            (for the book: its first page's canvas in place, plus one frame)
// and which media path the video player took (plain element, MP4 plugin, HLS plugin).
import { launchBrowser, openPage } from '../../e2e/lib/browser.mjs'
import { collectionIds, demoFamily, startPlayerShell, startPlayerSite, clickReal } from '../../e2e/lib/player-fixture.mjs'
import { PAGE_ORIGIN, pollUntil, sleep } from '../../e2e/lib/shell.mjs'

const rounds = Number(process.argv[2] || 5)
const SETTLE_MS = 2500

// In-page probe, installed before the measured tap (or at document start for "direct").
const PROBE = `(() => {
  const m = (window.__startProbe = { t: {}, path: null })
  const at = (k) => { if (m.t[k] === undefined) m.t[k] = performance.now() }
  window.addEventListener('pointerdown', () => at('tap'), { capture: true, once: true })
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
    if (v && !m.path && v.tagName === 'VIDEO') m.path = v.src.startsWith('blob:') ? 'plugin (MSE)' : 'plain element'
    const book = document.querySelector('.book-base canvas')
    if (m.t.running === undefined && ((v && v.currentTime > 0 && !v.paused) || book)) {
      m.t.running = performance.now()
      requestAnimationFrame(() => (m.t.media = performance.now()))
      return
    }
    requestAnimationFrame(tick)
  }
  requestAnimationFrame(tick)
})()`

const CASES = {
  'MP4 from the collection page': { start: (ids) => `/collection/bobo-bear`, tap: '.collection-card__start' },
  'MP4 by direct address': { direct: (ids) => `/play/bobo-bear/${ids['bobo-bear'].episodes[0]}` },
  'HLS from the collection page': { start: () => `/collection/ocean-hls`, tap: '.collection-card__start' },
  'music from its home tile': { start: () => `/`, tap: '[data-slug="bedtime-songs"]' },
  'book, first page drawn': { start: () => `/collection/colors-book`, tap: '.collection-card__start' },
}

const prepare = (db) => collectionIds(db, demoFamily)

// ---- the two engines, with the same operations

async function shellEngine() {
  const fx = await startPlayerShell({ prepare })
  const { shell } = fx
  const login = await fx.service.login()
  const storage = {
    pavoli_family_token: login.token,
    pavoli_family_nickname: login.family.nickname ?? '',
    pavoli_family_settings: JSON.stringify(login.family),
  }
  await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', storage)
  let loads = 0
  return {
    name: 'shell',
    ids: fx.ids,
    async open(hash) {
      // A new query each time: a fresh document, never a same-document hash change.
      await shell.navigate(`${PAGE_ORIGIN}/index.html?round=${++loads}#${hash}`)
    },
    eval: (src, ...args) => shell.eval(src, ...args),
    tap: (selector) => clickReal(shell, selector),
    close: () => fx.close(),
  }
}

async function chromiumEngine() {
  const fx = await startPlayerSite({ prepare })
  let current = null
  return {
    name: 'chromium',
    ids: fx.ids,
    async open(hash) {
      await current?.close()
      current = await openPage(fx.browser, fx.site.url(`/#${hash}`), {
        initScript: (s) => {
          for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
        },
        initArg: fx.storage,
      })
    },
    eval: (src, ...args) => current.page.evaluate(new Function(...args.map((_, i) => 'a' + i), src.replace(/arguments\[(\d)\]/g, 'a$1')), ...args),
    tap: (selector) => current.page.locator(selector).first().click(),
    async close() {
      await current?.close()
      await fx.close()
    },
  }
}

// ---- one measurement

async function measure(engine, name) {
  const c = CASES[name]
  if (c.direct) {
    // A fresh document on the player's address; the clock starts with the
    // document (the marks before the probe came are on the timeline already).
    await engine.open(c.direct(engine.ids))
    await engine.eval(`${PROBE}; window.__startProbe.t.tap = 0; window.__startProbe.t.route = 0; return true`)
  } else {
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
  return {
    total: since('media', 'tap'),
    route: since('route', 'tap'),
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
const engines = [await shellEngine(), await chromiumEngine()]
try {
  for (let r = 0; r < rounds; r++) {
    for (const name of Object.keys(CASES)) {
      for (const engine of r % 2 ? [...engines].reverse() : engines) {
        const row = await measure(engine, name)
        ;((results[name] ??= {})[engine.name] ??= []).push(row)
        process.stderr.write(`round ${r + 1} ${engine.name} ${name}: ${JSON.stringify(row)}\n`)
      }
    }
  }
} finally {
  for (const e of engines) await e.close()
}

console.log(`\n${rounds} rounds, load average ${(await import('node:os')).loadavg().map((x) => x.toFixed(1)).join(' ')}`)
console.log('| Tap → | engine | total median (range) | tap→route | route→mounted | mounted→data | data→player | player→media | media path |')
console.log('|---|---|---|---|---|---|---|---|---|')
for (const [name, byEngine] of Object.entries(results)) {
  for (const [engine, rows] of Object.entries(byEngine)) {
    const col = (k) => median(rows.map((x) => x[k]))
    const paths = [...new Set(rows.map((x) => x.path).filter(Boolean))].join(', ') || '-'
    console.log(
      `| ${name} | ${engine} | ${col('total')} (${range(rows.map((x) => x.total))}) | ${col('route')} | ${col('mounted')} | ${col('data')} | ${col('player')} | ${col('media')} | ${paths} |`,
    )
  }
}
