// Regenerates the component gallery screenshots in this folder:
//   node e2e/screenshots/capture-gallery.mjs
// The gallery exists only in development builds, so this runs the Vite dev
// server on a free loopback port and opens #/dev/gallery in headless Chromium
// at 420x640 and 1280x800: the visible screen, and the whole gallery.
// Animations run with reduced motion so the pictures are stable.
import { execFileSync } from 'node:child_process'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { createServer } from 'vite'
import { launchBrowser, openPage, screenshot, waitFor } from '../lib/browser.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const root = join(here, '..', '..')

execFileSync(process.execPath, [join(root, 'scripts/prepare-public.mjs')], { stdio: 'inherit' })

const server = await createServer({
  root,
  configFile: join(root, 'vite.config.js'),
  logLevel: 'warn',
  server: { host: '127.0.0.1', port: 0, strictPort: false, hmr: false },
})
await server.listen()
const { port } = server.httpServer.address()
const browser = await launchBrowser()
try {
  for (const [width, height] of [
    [420, 640],
    [1280, 800],
  ]) {
    const { page, errors, close } = await openPage(browser, null, { viewport: { width, height }, reducedMotion: 'reduce' })
    // Loads that failed, apart from the gallery's deliberately broken picture and the icon.
    const failed = []
    page.on('response', (r) => r.status() >= 400 && !r.url().endsWith('/favicon.ico') && failed.push(`${r.status()} ${r.url()}`))
    page.on('requestfailed', (r) => !r.url().startsWith('http://127.0.0.1:9/') && failed.push(`failed ${r.url()}`))
    await page.goto(`http://127.0.0.1:${port}/#/dev/gallery`)
    await waitFor(page, () => document.querySelector('.gallery'), undefined, { timeout: 60000 })
    // Every picture settled (the broken one after its retry) and the font in.
    await waitFor(page, () => [...document.querySelectorAll('.smart-image')].every((i) => i.classList.contains('smart-image--loaded')))
    await page.evaluate(() => document.fonts.ready)
    await page.waitForTimeout(300)
    const name = `gallery-${width}x${height}`
    await screenshot(page, join(here, `${name}.png`))
    // The whole gallery: let the page grow instead of scrolling inside the frame.
    await page.addStyleTag({ content: '.app-root,.gallery{height:auto!important;overflow:visible!important}html,body,#app{height:auto!important}body{background-attachment:scroll!important}' })
    await page.waitForTimeout(100)
    await screenshot(page, join(here, `${name}-full.png`), { fullPage: true })
    const unexpected = [...failed, ...errors.filter((e) => !e.startsWith('Failed to load resource'))]
    if (unexpected.length) console.warn(`${name}: problems:\n  ${unexpected.join('\n  ')}`)
    await close()
    console.log(`wrote ${name}.png and ${name}-full.png`)
  }
} finally {
  await browser.close()
  await server.close()
}
