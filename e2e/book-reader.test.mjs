// The picture-book reader in Chromium, under the shell-like page policy,
// against the real family service and its demo books (PDFs drawn with cairo):
// opening at page 1, turning by key, button and drag, both ends, the error
// view with its retry, and letting the document and its worker go on leaving.
// One case runs the reader in the real shell (WebKitGTK under its own policy).
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { existsSync, mkdirSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { promisify } from 'node:util'
import { builtPageDir, launchBrowser, openPage, serveDir, waitFor } from './lib/browser.mjs'
import { startFamilyService } from './lib/family-service.mjs'
import { launchShell, pollUntil, sleep } from './lib/shell.mjs'
import { databaseFile } from './browse-fixture.mjs'

const run = promisify(execFile)
const buildDir = process.env.PAVOLI_BUILD_DIR
const pageDir = builtPageDir()
const skip = pageDir && existsSync(join(buildDir, 'family-service')) ? false : 'needs PAVOLI_BUILD_DIR with the page and family-service'
const shellSkip =
  skip ||
  (!existsSync(join(buildDir, 'pavoli-kids-test')) && 'needs pavoli-kids-test') ||
  (!process.env.DISPLAY && 'needs a display (run under xvfb-run)')

const RABBIT = '小兔子找朋友' // one PDF of 5 pages
const COLORS = 'colors-book' // PDFs of 3 and 4 pages
const BROKEN = 'broken-book' // one "PDF" that is not one

// A book whose only episode points at a file of our own under the service's media folder.
async function addBrokenBook(service) {
  const dir = join(service.dataDir, 'media', 'test')
  mkdirSync(dir, { recursive: true })
  writeFileSync(join(dir, 'broken.pdf'), 'this is not a picture book\n'.repeat(50))
  await sqlOn(
    service,
    `INSERT INTO collections (family_id, slug, title, type, cover_url, age_min, age_max, position)
       VALUES ((SELECT value FROM meta WHERE key = 'demo_family'), '${BROKEN}', '坏掉的书', 'book', '', 3, 6, 200);
     INSERT INTO episodes (collection_id, episode_number, title, media_type, cover_url, resource_url, duration, position)
       VALUES ((SELECT id FROM collections WHERE slug = '${BROKEN}'), 1, '撕破了', 'pdf', '', '{media}/media/test/broken.pdf', NULL, 1);`,
  )
}

const sqlOn = (service, statements) =>
  run('sqlite3', ['-batch', '-cmd', '.timeout 5000', databaseFile(service.dataDir), statements])

describe('the picture-book reader', { skip }, () => {
  let service, site, browser, session, episodes

  before(async () => {
    service = await startFamilyService()
    await addBrokenBook(service)
    const { token, family } = await service.login()
    session = {
      pavoli_family_token: token,
      pavoli_family_nickname: family.nickname ?? '',
      pavoli_family_settings: JSON.stringify(family),
    }
    episodes = {}
    for (const slug of [RABBIT, COLORS, BROKEN]) {
      const r = await service.api('/api/kids/collections/' + encodeURIComponent(slug), { token })
      assert.equal(r.status, 200, JSON.stringify(r.body))
      episodes[slug] = r.body.episodes
    }
    site = await serveDir(pageDir, { policy: 'shell' })
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await site?.close()
    await service?.stop()
  })

  const bookPath = (slug, index = 0) => `#/book/${encodeURIComponent(slug)}/${episodes[slug][index].id}`

  async function openReader(path, { viewport = { width: 1024, height: 700 } } = {}) {
    const opened = await openPage(browser, null, {
      viewport,
      reducedMotion: 'reduce', // the settle animation then ends at once
      initScript: (s) => {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
      },
      initArg: session,
    })
    await opened.page.goto(site.url('/' + path))
    return opened
  }

  const state = (page) =>
    page.evaluate(() => ({
      status: document.querySelector('.book-page')?.dataset.status ?? null,
      pill: document.querySelector('.book-header__pill')?.textContent.trim() ?? null,
      sheet: !!document.querySelector('.book-sheet'),
      prev: !!document.querySelector('[aria-label="上一页"]'),
      next: !!document.querySelector('[aria-label="下一页"]'),
    }))

  // The counter shows `n / count 页` with no turn under way.
  const untilPage = (page, n, count) =>
    waitFor(
      page,
      ([text]) =>
        document.querySelector('.book-header__pill')?.textContent.trim() === text &&
        !document.querySelector('.book-sheet') &&
        !!document.querySelector('.book-base canvas'),
      [`${n} / ${count} 页`],
      { timeout: 30000 },
    ).catch(async (e) => {
      throw new Error(`expected page ${n} of ${count}, have ${JSON.stringify(await state(page))}: ${e.message}`)
    })

  // What the base layer's canvas shows: its size and whether anything but white was drawn.
  const baseCanvas = (page) =>
    page.evaluate(() => {
      const c = document.querySelector('.book-base canvas')
      if (!c) return null
      const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data
      let inked = 0
      for (let i = 0; i < data.length; i += 4 * 97) if (data[i] < 235 || data[i + 1] < 235 || data[i + 2] < 235) inked++
      const box = document.querySelector('.book-box').getBoundingClientRect()
      return { width: c.width, height: c.height, inked, box: { width: box.width, height: box.height } }
    })

  async function dragPage(page, fromX, toX) {
    const box = await page.locator('.book-box').boundingBox()
    const y = box.y + box.height / 2
    await page.mouse.move(box.x + box.width * fromX, y)
    await page.mouse.down()
    await page.mouse.move(box.x + box.width * (fromX + (toX - fromX) / 4), y, { steps: 4 })
    // The sheet appears once both snapshots are ready.
    await waitFor(page, () => !!document.querySelector('.book-sheet'))
    await page.mouse.move(box.x + box.width * toX, y, { steps: 8 })
    await page.mouse.up()
  }

  it('opens at page 1 with the page count, and turns by key, button and drag within both ends', async () => {
    const { page, errors, close } = await openReader(bookPath(RABBIT))
    try {
      await untilPage(page, 1, 5)
      assert.equal(await page.locator('.book-header__title').innerText(), RABBIT)
      assert.equal(await page.locator('.book-header__lead').innerText(), '一起读绘本')
      assert.equal(await page.locator('.book-hint').innerText(), '👈 按住书页向左拖，就能翻开下一页')
      assert.equal(await page.locator('.book-progress__bar').evaluate((el) => el.style.width), '20%')
      const drawn = await baseCanvas(page)
      assert.ok(drawn.inked > 10, 'page 1 is drawn: ' + JSON.stringify(drawn))
      // Fitted to the stage's height (700 minus the header) and drawn at the box's size.
      assert.ok(drawn.box.height > 400 && drawn.box.height < 620, JSON.stringify(drawn))
      assert.equal(drawn.width, Math.floor(drawn.box.width))

      // The first page: nothing before it.
      let s = await state(page)
      assert.deepEqual([s.prev, s.next], [false, true])
      await page.keyboard.press('ArrowLeft')
      assert.equal((await state(page)).sheet, false)

      await page.keyboard.press('ArrowRight')
      await untilPage(page, 2, 5)
      await page.getByRole('button', { name: '下一页' }).click()
      await untilPage(page, 3, 5)
      await page.keyboard.press('ArrowUp')
      await untilPage(page, 2, 5)
      await page.getByRole('button', { name: '上一页' }).click()
      await untilPage(page, 1, 5)

      // A leftward drag turns forward, a rightward one back.
      await dragPage(page, 0.8, 0.1)
      await untilPage(page, 2, 5)
      await dragPage(page, 0.2, 0.9)
      await untilPage(page, 1, 5)

      // To the last page; there PageDown does nothing and only "back" is offered.
      for (let n = 2; n <= 5; n++) {
        await page.keyboard.press('PageDown')
        await untilPage(page, n, 5)
      }
      s = await state(page)
      assert.deepEqual([s.prev, s.next], [true, false])
      await page.keyboard.press('PageDown')
      assert.equal((await state(page)).sheet, false)
      assert.equal(await page.locator('.book-progress__bar').evaluate((el) => el.style.width), '100%')
      assert.ok((await baseCanvas(page)).inked > 10)
      assert.deepEqual(errors, [])
    } finally {
      await close()
    }
  })

  it('redraws the page at a new size when the window is resized', async () => {
    const { page, close } = await openReader(bookPath(COLORS, 1))
    try {
      await untilPage(page, 1, 4)
      const before = await baseCanvas(page)
      await page.setViewportSize({ width: 1024, height: 500 })
      await waitFor(page, ([h]) => document.querySelector('.book-base canvas')?.height < h, [before.height])
      const after = await baseCanvas(page)
      assert.ok(after.box.height < before.box.height - 100, JSON.stringify({ before, after }))
      assert.equal(after.width, Math.floor(after.box.width))
      assert.ok(after.inked > 10)
    } finally {
      await close()
    }
  })

  it('shows the error view for a broken PDF, and its retry loads the book again', async () => {
    const { page, close } = await openReader(bookPath(BROKEN))
    const pdfRequests = []
    const warnings = []
    page.on('request', (r) => r.url().endsWith('/media/test/broken.pdf') && pdfRequests.push(r.url()))
    page.on('console', (m) => m.type() === 'warning' && warnings.push(m.text()))
    try {
      await page.locator('.book-error').waitFor({ timeout: 30000 })
      // The child reads a friendly sentence; the PDF engine's words go to the console only.
      const shown = await page.locator('.book-error__message').innerText()
      assert.equal(shown, '绘本加载失败了，等一下再试试吧～')
      assert.doesNotMatch(shown, /[A-Za-z]/)
      assert.ok(warnings.some((w) => w.includes('[BookReader]') && w.includes('InvalidPDFException')), JSON.stringify(warnings))
      assert.equal(await page.locator('.book-error .kid-mascot, .book-error svg[role=img]').first().getAttribute('width'), '130')
      const asked = pdfRequests.length

      // "再试一次" loads the whole book again: the file once more, then, after
      // the parents have put the right book in, the episode and the new file.
      await page.getByRole('button', { name: '再试一次' }).click()
      await page.locator('.book-error').waitFor({ timeout: 30000 })
      assert.ok(pdfRequests.length > asked, 'the book is asked for again')
      await sqlOn(service, `UPDATE episodes SET resource_url = '{media}/media/demo/colors-book/book1.pdf'
                  WHERE collection_id = (SELECT id FROM collections WHERE slug = '${BROKEN}');`)
      await page.getByRole('button', { name: '再试一次' }).click()
      await untilPage(page, 1, 3)
    } finally {
      await close()
    }
  })

  it('lets the document and its worker go when the reader is left, also while loading', async () => {
    const { page, close } = await openReader(bookPath(COLORS))
    try {
      await untilPage(page, 1, 3)
      assert.equal(page.workers().length, 1, 'the PDF worker runs while reading')
      // The book collection page starts a worker of its own for the next book;
      // the reader's must end.
      const ended = (worker) => new Promise((resolve) => worker.once('close', resolve))
      const reading = ended(page.workers()[0])
      await page.getByRole('button', { name: '返回' }).click()
      await page.locator('.collection-page').waitFor({ timeout: 30000 })
      assert.equal(await page.evaluate(() => decodeURIComponent(location.hash)), `#/collection/${COLORS}`)
      await pollUntil(() => Promise.race([reading.then(() => true), sleep(100).then(() => false)]), {
        timeoutMs: 15000,
        what: 'the PDF worker to end',
      })

      // A download that never finishes: leaving still ends the worker.
      await page.route('**/media/demo/colors-book/book2.pdf', () => {}) // never answered
      await page.evaluate((p) => (location.hash = p), bookPath(COLORS, 1))
      await page.getByText('正在翻开绘本…').waitFor()
      await pollUntil(() => page.workers().length === 1, { timeoutMs: 15000, what: 'the PDF worker to start' })
      const loading = ended(page.workers()[0])
      await page.getByRole('button', { name: '返回' }).click()
      await pollUntil(() => Promise.race([loading.then(() => true), sleep(100).then(() => false)]), {
        timeoutMs: 15000,
        what: 'the loading worker to end',
      })
    } finally {
      await close()
    }
  })

  describe('inside the shell', { skip: shellSkip }, () => {
    let shell
    after(async () => {
      await shell?.close()
    })

    it('draws a page and turns it in WebKitGTK under the shell policy', async () => {
      shell = await launchShell()
      await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', session)
      await shell.eval('location.hash = arguments[0]', bookPath(RABBIT))
      const ready = `const c = document.querySelector('.book-base canvas')
        return document.querySelector('.book-header__pill')?.textContent.trim() === arguments[0] &&
          !document.querySelector('.book-sheet') && !!c && c.width > 1`
      await shell.waitFor(ready, { args: ['1 / 5 页'], timeoutMs: 60000 }).catch(async (e) => {
        const s = await shell.eval('return location.hash + " " + (document.querySelector(".book-page")?.innerText ?? document.body.innerText)')
        throw new Error(`reader not ready (${s}): ${e.message}`)
      })
      const inked = `const c = document.querySelector('.book-base canvas')
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data
        let n = 0
        for (let i = 0; i < d.length; i += 4 * 97) if (d[i] < 235 || d[i + 1] < 235 || d[i + 2] < 235) n++
        return n`
      assert.ok((await shell.eval(inked)) > 10)
      await shell.eval('document.querySelector(\'[aria-label="下一页"]\').click()')
      await shell.waitFor(ready, { args: ['2 / 5 页'] })
      assert.ok((await shell.eval(inked)) > 10)
    })
  })
})
