// The built page in Chromium, answered the way the shell answers it (style
// nonces and a policy that allows only the head script's hash inline): it boots,
// routes by hash behind the login guard, and its frame styles and font apply.
import assert from 'node:assert/strict'
import { readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { builtPageDir, launchBrowser, openPage, serveDir, waitFor } from './lib/browser.mjs'

const pageDir = builtPageDir()
const skip = pageDir ? false : 'needs PAVOLI_BUILD_DIR with the built page'

describe('page spine under the shell policy', { skip }, () => {
  let site
  let browser

  before(async () => {
    site = await serveDir(pageDir, { policy: 'shell' })
    browser = await launchBrowser()
  })
  after(async () => {
    await browser?.close()
    await site?.close()
  })

  async function open(path, { token } = {}) {
    const opened = await openPage(browser, site.url(path), {
      initScript: (t) => {
        if (t) localStorage.setItem('pavoli_family_token', t)
      },
      initArg: token || null,
    })
    // A routed page has rendered once the frame holds an element.
    await waitFor(opened.page, () => !!document.querySelector('#app .app-root > *'))
    return opened
  }

  const route = (page) => page.evaluate(() => location.hash)
  const policyErrors = (errors) => errors.filter((e) => /Content Security Policy/.test(e))

  it('boots into the login place without a token, with no policy violation', async () => {
    const { page, errors, close } = await open('/')
    assert.equal(await route(page), '#/login')
    assert.deepEqual(errors, [])
    await close()
  })

  it('sends unknown routes to login without a token, and login to home with one', async () => {
    let opened = await open('/#/no/such/place')
    assert.equal(await route(opened.page), '#/login')
    await opened.close()

    opened = await open('/some/deep/path#/login', { token: 'tok' })
    assert.equal(await route(opened.page), '#/')
    // No family service runs here, so the home page's requests fail; the policy must hold.
    assert.deepEqual(policyErrors(opened.errors), [])
    await opened.close()
  })

  it('runs the head script: ?tv=1 sets data-tv and the 1280-pixel viewport', async () => {
    let opened = await open('/')
    assert.deepEqual(
      await opened.page.evaluate(() => [
        document.documentElement.getAttribute('data-tv'),
        document.querySelector('meta[name=viewport]').content,
      ]),
      [null, 'width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no, viewport-fit=cover'],
    )
    await opened.close()

    opened = await open('/?tv=1')
    assert.deepEqual(
      await opened.page.evaluate(() => [
        document.documentElement.getAttribute('data-tv'),
        document.querySelector('meta[name=viewport]').content,
        document.body.classList.contains('tv-mode'),
      ]),
      ['1', 'width=1280, user-scalable=no, viewport-fit=cover', true],
    )
    assert.deepEqual(opened.errors, [])
    await opened.close()
  })

  it('applies the frame: font, glows, colour and the nonce style element', async () => {
    const { page, close } = await open('/')
    const look = await page.evaluate(async () => {
      await document.fonts.ready
      await document.fonts.load('20px "ZCOOL KuaiLe"', '暖豆')
      const body = getComputedStyle(document.body)
      const app = getComputedStyle(document.getElementById('app'))
      return {
        fontLoaded: document.fonts.check('20px "ZCOOL KuaiLe"', '暖豆'),
        family: body.fontFamily,
        color: body.color,
        glows: (body.backgroundImage.match(/radial-gradient/g) || []).length,
        attachment: body.backgroundAttachment,
        userSelect: body.userSelect,
        appHeight: app.height,
        styleNonce: document.querySelector('style[nonce]')?.nonce,
      }
    })
    assert.equal(look.fontLoaded, true)
    assert.match(look.family, /^"ZCOOL KuaiLe"/)
    assert.equal(look.color, 'rgb(32, 52, 78)')
    assert.equal(look.glows, 3)
    assert.match(look.attachment, /^fixed/)
    assert.equal(look.userSelect, 'none')
    assert.equal(look.appHeight, '800px')
    assert.match(look.styleNonce, /^\d+$/)
    await close()
  })

  it('refuses an inline script the policy does not list, so the head script is what runs', async () => {
    const { page, errors, close } = await open('/')
    const ran = await page.evaluate(() => {
      const s = document.createElement('script')
      s.textContent = 'window.__sneaked = true'
      document.head.appendChild(s)
      return window.__sneaked === true
    })
    assert.equal(ran, false)
    assert.ok(errors.some((e) => /Content Security Policy/.test(e)))
    await close()
  })

  it('leaves the development-only component gallery out of the build', () => {
    const assets = join(pageDir, 'assets')
    for (const file of readdirSync(assets)) {
      const text = readFileSync(join(assets, file), 'utf8')
      assert.ok(!text.includes('dev/gallery') && !text.includes('组件样板'), `${file} holds the gallery`)
    }
  })
})
