// Where the page's main thread spends a tap's start, in Chromium: a CPU
// profile (DevTools protocol) from the tap to the media running, summed by
// function. Point PAGE_DIR at a page built without minifying for readable names:
//
//   PAVOLI_DEPLOYMENT_ENV=$PWD/build/deployment.env PAVOLI_PAGE_OUT=/tmp/page npx vite build --minify false
//   PAGE_DIR=/tmp/page PAVOLI_BUILD_DIR=build xvfb-run -a node bench/start/profile.mjs "music" [ROUNDS]
import { launchBrowser, openPage, serveDir } from '../../e2e/lib/browser.mjs'
import { startFamilyService } from '../../e2e/lib/family-service.mjs'
import { pageDir, storageFor } from '../../e2e/lib/player-fixture.mjs'
import { pollUntil, sleep } from '../../e2e/lib/shell.mjs'

const CASES = {
  mp4: { start: '/collection/bobo-bear', tap: '.collection-card__start' },
  hls: { start: '/collection/ocean-hls', tap: '.collection-card__start' },
  music: { start: '/', tap: '[data-slug="bedtime-songs"]' },
  book: { start: '/collection/colors-book', tap: '.collection-card__start' },
}
const which = process.argv[2] || 'mp4'
const rounds = Number(process.argv[3] || 3)
const c = CASES[which]

const service = await startFamilyService()
const origin = new URL(service.baseUrl).origin
const site = await serveDir(process.env.PAGE_DIR || pageDir, {
  policy: 'shell',
  policyExtra: { 'connect-src': origin, 'img-src': origin, 'media-src': origin },
})
const browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] })
const storage = storageFor(await service.login())
const self = new Map()
let totalMs = 0
try {
  for (let r = 0; r < rounds; r++) {
    const { page, close } = await openPage(browser, site.url(`/#/`), {
      initScript: (s) => {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
      },
      initArg: storage,
    })
    await pollUntil(() => page.evaluate(() => !!document.querySelector('.home-page')), { what: 'home' })
    await sleep(2500)
    if (c.start !== '/') await page.evaluate((h) => (location.hash = '#' + h), c.start)
    await page.locator(c.tap).first().waitFor()
    await sleep(2500)
    const cdp = await page.context().newCDPSession(page)
    await cdp.send('Profiler.enable')
    await cdp.send('Profiler.setSamplingInterval', { interval: 200 })
    await cdp.send('Profiler.start')
    const t0 = Date.now()
    await page.locator(c.tap).first().click()
    await pollUntil(
      () =>
        page.evaluate(() => {
          const v = document.querySelector('.video-player video, .music-engine audio')
          return (v && v.currentTime > 0 && !v.paused) || !!document.querySelector('.book-base canvas')
        }),
      { intervalMs: 20, what: 'running' },
    )
    totalMs += Date.now() - t0
    const { profile } = await cdp.send('Profiler.stop')
    const byId = new Map(profile.nodes.map((n) => [n.id, n]))
    const dt = profile.timeDeltas
    for (let i = 0; i < profile.samples.length; i++) {
      const n = byId.get(profile.samples[i])
      const f = n.callFrame
      const key = `${f.functionName || '(anon)'} ${f.url.replace(/^.*\//, '')}:${f.lineNumber + 1}`
      self.set(key, (self.get(key) || 0) + (dt[i] || 0) / 1000)
    }
    await close()
  }
} finally {
  await browser.close()
  await site.close()
  await service.stop()
}
console.log(`${which}: ${rounds} rounds, mean tap→running (driver clock) ${(totalMs / rounds).toFixed(0)} ms; self time per round, ms:`)
for (const [k, v] of [...self].sort((a, b) => b[1] - a[1]).slice(0, 40)) console.log(`${(v / rounds).toFixed(1).padStart(7)}  ${k}`)
