// Television mode in Chromium, on a phone-like view 960 px wide that honours
// the viewport declaration the way a television web view does: the 1280-pixel
// layout viewport, the body class and data-tv, the one reload when switched on
// at run time, the switch in the home page's settings menu, and the debug
// badge. Pictures of the television home page go to a scratch folder, or,
// with PAVOLI_UPDATE_SCREENSHOTS=1, to e2e/screenshots/ (committed).
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, it } from 'node:test'
import { builtPageDir, launchBrowser, serveDir, screenshot, waitFor } from './lib/browser.mjs'
import { startFamilyService } from './lib/family-service.mjs'

const buildDir = process.env.PAVOLI_BUILD_DIR
const pageDir = builtPageDir()
const skip =
  pageDir && existsSync(join(buildDir, 'family-service')) ? false : 'needs PAVOLI_BUILD_DIR with the page and family-service'

const TV_VIEWPORT = 'width=1280, user-scalable=no, viewport-fit=cover'

describe('television mode in a browser', { skip }, () => {
  let service, site, browser, session, outDir, scratch
  const contexts = []

  before(async () => {
    service = await startFamilyService()
    site = await serveDir(pageDir, { policy: 'shell' })
    browser = await launchBrowser()
    const { token, family } = await service.login()
    session = {
      pavoli_family_token: token,
      pavoli_family_nickname: family.nickname ?? '',
      pavoli_family_settings: JSON.stringify(family),
    }
    if (process.env.PAVOLI_UPDATE_SCREENSHOTS === '1') {
      outDir = fileURLToPath(new URL('./screenshots/', import.meta.url))
    } else {
      scratch = mkdtempSync(join(tmpdir(), 'pavoli-tv-shots-'))
      outDir = scratch
    }
  })

  after(async () => {
    for (const context of contexts) await context.close().catch(() => {})
    await browser?.close()
    await site?.close()
    await service?.stop()
    if (scratch) rmSync(scratch, { recursive: true, force: true })
  })

  /**
   * Opens `path` in a fresh profile. `tvView` gives a 960×540 view that
   * applies viewport declarations (like a television's web view). `local`
   * and `session` are written once, before the first page script; every
   * document load is counted in session storage under "loads".
   */
  async function open(path, { tvView = true, viewport, local = {}, session: sessionValues = {}, signedIn = true } = {}) {
    const context = await browser.newContext({
      viewport: viewport ?? (tvView ? { width: 960, height: 540 } : { width: 1280, height: 720 }),
      isMobile: tvView,
      hasTouch: false,
      reducedMotion: 'reduce',
    })
    contexts.push(context)
    await context.addInitScript(
      ({ local, session }) => {
        if (!sessionStorage.getItem('seeded')) {
          sessionStorage.setItem('seeded', '1')
          for (const [k, v] of Object.entries(local)) localStorage.setItem(k, v)
          for (const [k, v] of Object.entries(session)) sessionStorage.setItem(k, v)
        }
        sessionStorage.setItem('loads', String(Number(sessionStorage.getItem('loads') || 0) + 1))
      },
      { local: { ...(signedIn ? session : {}), ...local }, session: sessionValues },
    )
    const page = await context.newPage()
    const errors = []
    page.on('pageerror', (err) => errors.push(String(err)))
    page.on('console', (msg) => msg.type() === 'error' && errors.push(msg.text()))
    await page.goto(site.url('/' + path))
    return { page, errors, close: () => context.close() }
  }

  const state = (page) =>
    page.evaluate(() => ({
      dataTv: document.documentElement.getAttribute('data-tv'),
      tvClass: document.body.classList.contains('tv-mode'),
      width: innerWidth,
      viewport: document.querySelector('meta[name="viewport"]').content,
      stored: localStorage.getItem('pavoli.tv'),
      loads: Number(sessionStorage.getItem('loads')),
    }))

  // Television mode on (or off) in a settled page: the class is set by the
  // module once the page has started.
  const untilTv = (page, on) =>
    waitFor(
      page,
      (want) => !!document.querySelector('#app > *') && document.body.classList.contains('tv-mode') === want,
      on,
      { timeout: 30000 },
    )

  const homeLoaded = (page) =>
    waitFor(
      page,
      () =>
        document.querySelectorAll('.home-page').length === 1 &&
        !document.querySelector('.page-leave-active, .page-enter-active') &&
        !!document.querySelector('.home-tile'),
      null,
      { timeout: 30000 },
    )

  it('?tv=1 gives the 1280-pixel layout viewport, the body class and data-tv, without a reload', async () => {
    const { page, errors, close } = await open('?tv=1#/')
    await untilTv(page, true)
    const s = await state(page)
    assert.deepEqual(s, { dataTv: '1', tvClass: true, width: 1280, viewport: TV_VIEWPORT, stored: null, loads: 1 })
    // The large-screen layouts apply, and the safe area against overscan.
    const padding = await page.evaluate(() => getComputedStyle(document.getElementById('app')).paddingTop)
    assert.ok(parseFloat(padding) > 0, `safe area ${padding}`)
    assert.deepEqual(errors, [])
    await close()
  })

  it('without television mode the view keeps the device width', async () => {
    const { page, close } = await open('#/')
    await homeLoaded(page)
    const s = await state(page)
    assert.deepEqual(s, {
      dataTv: null,
      tvClass: false,
      width: 960,
      viewport: 'width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no, viewport-fit=cover',
      stored: null,
      loads: 1,
    })
    await close()
  })

  it('switched on at run time in a narrow view: stores "1", reloads once and comes back at 1280 px', async () => {
    // `tv=0` forces the module but not the head script: switched on after parsing.
    const { page, errors, close } = await open('?tv=0#/')
    await waitFor(page, () => Number(sessionStorage.getItem('loads')) === 2, null, { timeout: 30000 })
    await untilTv(page, true)
    await homeLoaded(page)
    const s = await state(page)
    assert.deepEqual(s, { dataTv: '1', tvClass: true, width: 1280, viewport: TV_VIEWPORT, stored: '1', loads: 2 })
    assert.equal(await page.evaluate(() => sessionStorage.getItem('pavoli.tvReloaded')), '1')
    // Switched on at run time again in the same browser session (nothing
    // stored, so the head script leaves the view narrow): no second reload.
    await page.evaluate(() => localStorage.removeItem('pavoli.tv'))
    await page.reload()
    await untilTv(page, true)
    await homeLoaded(page)
    const again = await state(page)
    assert.deepEqual([again.stored, again.loads, again.viewport], [null, 3, TV_VIEWPORT])
    assert.deepEqual(errors, [])
    await close()
  })

  it('the settings switch turns it on and off, reloading each time, and the choice persists', async () => {
    const { page, errors, close } = await open('#/', { session: { 'pavoli.devunlock': '1' } })
    await homeLoaded(page)
    assert.equal((await state(page)).tvClass, false)

    const flip = async (sub) => {
      await page.getByRole('button', { name: '设置' }).click()
      const entry = page.getByRole('menuitem', { name: /电视模式/ })
      await entry.getByText(sub).waitFor()
      await page.evaluate(() => (window.__beforeSwitch = true))
      await entry.click()
      await waitFor(page, () => !window.__beforeSwitch && !!document.querySelector('#app > *'), null, { timeout: 30000 })
      await homeLoaded(page)
    }

    await flip('手机布局')
    await untilTv(page, true)
    let s = await state(page)
    assert.deepEqual([s.dataTv, s.width, s.stored], ['1', 1280, '1'])

    // Still on in a new document, since the choice is stored.
    await page.reload()
    await homeLoaded(page)
    assert.equal((await state(page)).tvClass, true)

    await flip('遥控器操作 · 大屏布局')
    await untilTv(page, false)
    s = await state(page)
    assert.deepEqual([s.dataTv, s.width, s.stored], [null, 960, '0'])
    assert.deepEqual(errors, [])
    await close()
  })

  it('a stored "0" wins over a television user agent, but not over ?tv', async () => {
    const context = await browser.newContext({
      viewport: { width: 960, height: 540 },
      isMobile: true,
      hasTouch: false,
      userAgent: 'Mozilla/5.0 (Linux; Android 9; AFTMM Build/PS7233) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36',
    })
    contexts.push(context)
    await context.addInitScript(() => localStorage.setItem('pavoli.tv', '0'))
    const page = await context.newPage()
    await page.goto(site.url('/#/login'))
    await waitFor(page, () => !!document.querySelector('#app > *'), null, { timeout: 30000 })
    await page.keyboard.press('ArrowDown') // a remote key does not switch it on either
    let s = await state(page)
    assert.deepEqual([s.dataTv, s.tvClass, s.width], [null, false, 960])
    await page.goto(site.url('/?tv=1#/login'))
    await untilTv(page, true)
    s = await state(page)
    assert.deepEqual([s.dataTv, s.width], ['1', 1280])
    await context.close()
  })

  it('?debug=1 shows the badge; its switch shows it only with the developer unlock', async () => {
    let opened = await open('?debug=1&tv=1#/login', { signedIn: false })
    const badge = opened.page.locator('.tv-debug-badge')
    await badge.waitFor({ timeout: 30000 })
    await waitFor(opened.page, () => document.querySelector('.tv-debug-badge').textContent.includes('电视模式 开'))
    const look = await opened.page.evaluate(() => {
      const el = document.querySelector('.tv-debug-badge')
      const r = el.getBoundingClientRect()
      const css = getComputedStyle(el)
      return {
        text: el.textContent,
        left: r.left,
        fromBottom: innerHeight - r.bottom,
        pointerEvents: css.pointerEvents,
        position: css.position,
        fontSize: css.fontSize,
      }
    })
    assert.match(
      look.text,
      /^ 🛠 电视模式 开 · 原生按键桥 有 · 收到按键 \d+（原生 0 次） · 最近 .+ · 视口 1280×\d+ · 触摸点 0 · 可点元素 \d+ 个 · 当前焦点 .+$/,
    )
    assert.deepEqual([look.left, look.fromBottom, look.pointerEvents, look.position, look.fontSize], [8, 8, 'none', 'fixed', '11px'])
    await opened.page.keyboard.press('ArrowLeft')
    await waitFor(opened.page, () => document.querySelector('.tv-debug-badge').textContent.includes('最近 ArrowLeft'))
    await opened.close()

    // The switch alone: hidden until the developer entries are unlocked.
    opened = await open('#/login', { signedIn: false, local: { 'pavoli.tvdebug': '1' } })
    await waitFor(opened.page, () => !!document.querySelector('#app > *'), null, { timeout: 30000 })
    await opened.page.waitForTimeout(900) // two refreshes of the badge
    assert.equal(await opened.page.locator('.tv-debug-badge').count(), 0)
    await opened.page.evaluate(() => sessionStorage.setItem('pavoli.devunlock', '1'))
    await opened.page.locator('.tv-debug-badge').waitFor({ timeout: 10000 })
    await opened.close()
  })

  it('pictures of the television home page at 1280×720', async () => {
    const { page, close } = await open('?tv=1#/', { tvView: false, session: { 'pavoli.devunlock': '1' } })
    await homeLoaded(page)
    await untilTv(page, true)
    await page.evaluate(() => document.querySelector('.home-tile')?.focus({ preventScroll: true }))
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))))
    const ring = await page.evaluate(() => getComputedStyle(document.activeElement).boxShadow)
    assert.match(ring, /rgb\(255, 255, 255\) 0px 0px 0px 5px/)
    assert.match(ring, /rgb\(233, 172, 87\) 0px 0px 0px 10px/)
    await screenshot(page, join(outDir, 'tv-home-1280x720.png'))

    await page.getByRole('button', { name: '设置' }).click()
    await page.getByRole('menuitem', { name: /电视模式/ }).getByText('遥控器操作 · 大屏布局').waitFor()
    await page.locator('.home-menu__debug').getByText('电视模式 开').waitFor()
    await page.evaluate(() => new Promise((r) => setTimeout(r, 300)))
    await screenshot(page, join(outDir, 'tv-menu-1280x720.png'))
    await close()
  })
})
