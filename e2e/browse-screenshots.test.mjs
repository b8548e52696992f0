// The login, home (settings menu open) and collection pages at a phone, a
// tablet and a desktop size, with the demo content: nothing spills sideways,
// and the pictures are kept for people to judge. They go to a scratch folder,
// or, with PAVOLI_UPDATE_SCREENSHOTS=1, to e2e/screenshots/ (committed).
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { after, before, describe, it } from 'node:test'
import { builtPageDir, launchBrowser, openPage, serveDir, screenshot, waitFor } from './lib/browser.mjs'
import { startFamilyService } from './lib/family-service.mjs'

const buildDir = process.env.PAVOLI_BUILD_DIR
const pageDir = builtPageDir()
const skip =
  pageDir && existsSync(join(buildDir, 'family-service')) ? false : 'needs PAVOLI_BUILD_DIR with the page and family-service'

const SIZES = [
  [420, 640],
  [1024, 720],
  [1280, 800],
]

describe('browsing pages at three sizes', { skip }, () => {
  let service, site, browser, outDir, scratch, session

  before(async () => {
    service = await startFamilyService()
    site = await serveDir(pageDir, { policy: 'shell' })
    browser = await launchBrowser()
    if (process.env.PAVOLI_UPDATE_SCREENSHOTS === '1') {
      outDir = fileURLToPath(new URL('./screenshots/', import.meta.url))
    } else {
      scratch = mkdtempSync(join(tmpdir(), 'pavoli-browse-shots-'))
      outDir = scratch
    }
    const { token, family } = await service.login()
    session = {
      pavoli_family_token: token,
      pavoli_family_nickname: family.nickname ?? '',
      pavoli_family_settings: JSON.stringify(family),
    }
  })

  after(async () => {
    await browser?.close()
    await site?.close()
    await service?.stop()
    if (scratch) rmSync(scratch, { recursive: true, force: true })
  })

  async function open(path, [width, height], signedIn) {
    return openPage(browser, site.url('/' + path), {
      viewport: { width, height },
      reducedMotion: 'reduce', // the mascots stand still for the picture
      initScript: (s) => {
        if (s) for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
      },
      initArg: signedIn ? session : null,
    })
  }

  // Every picture in view has loaded (or fallen back), and the page does not
  // scroll sideways.
  async function settle(page) {
    await waitFor(
      page,
      () =>
        !document.querySelector('.page-enter-active, .page-leave-active') &&
        [...document.querySelectorAll('img')]
          .filter((img) => {
            const r = img.getBoundingClientRect()
            return r.bottom > 0 && r.top < innerHeight && r.width > 0
          })
          .every((img) => img.complete && (!img.classList.contains('smart-image') || img.classList.contains('smart-image--loaded'))),
      null,
      { timeout: 30000 },
    )
    await page.evaluate(() => document.fonts.ready)
    const overflow = await page.evaluate(() => {
      const wide = [...document.querySelectorAll('main, main *')].find(
        (el) => el.getBoundingClientRect().right > innerWidth + 1 && !el.closest('.home-recent__list'),
      )
      return wide ? `${wide.tagName}.${wide.className}` : document.documentElement.scrollWidth > innerWidth ? 'page' : null
    })
    assert.equal(overflow, null, 'nothing reaches past the right edge')
  }

  for (const size of SIZES) {
    const name = size.join('x')
    it(`at ${name}`, async () => {
      let opened = await open('#/login', size, false)
      await opened.page.locator('.login-card').waitFor()
      await settle(opened.page)
      await screenshot(opened.page, join(outDir, `login-${name}.png`))
      const hero = await opened.page.locator('.kid-mascot').boundingBox()
      assert.equal(Math.round(hero.width), size[0] >= 1024 ? 220 : 92)
      await opened.close()

      opened = await open('#/', size, true)
      const { page } = opened
      await page.locator('.home-tile').first().waitFor()
      const columns = await page.evaluate(
        () => getComputedStyle(document.querySelector('.home-grid')).gridTemplateColumns.split(' ').length,
      )
      assert.equal(columns, size[0] >= 1280 ? 5 : size[0] >= 1024 ? 4 : 2)
      await settle(page)
      await page.getByRole('button', { name: '设置' }).click()
      await page.getByRole('menu').waitFor()
      await screenshot(page, join(outDir, `home-${name}.png`))
      await page.locator('.home-menu-backdrop').click({ position: { x: 5, y: size[1] - 5 } })

      await page.locator('.home-tile[data-slug="bobo-bear"]').click()
      await page.locator('.collection-tile[data-episode]').first().waitFor()
      await settle(page)
      await screenshot(page, join(outDir, `collection-${name}.png`))
      await opened.close()
    })
  }
})
