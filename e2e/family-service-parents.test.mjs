// The parents' centre in Chromium against the real family service: every management action on
// collections and episodes (and what the kids' API shows on its next request), uploads through the
// page (a 200 MB one with the service's memory measured, another cancelled while it travels),
// result pages that a reload does not post again, deletes that ask first, the watch report against
// seeded activity, the snapshots gallery, a new passcode, refused requests without the password or
// the page's token, escaped text, the phone layout, and screenshots at 1280x800 and 390x844.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, truncateSync, writeFileSync, writeSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { promisify } from 'node:util'
import { launchBrowser, screenshot, waitFor } from './lib/browser.mjs'
import { buildDir, freePort, startFamilyService } from './lib/family-service.mjs'
import { sqlite } from './lib/player-fixture.mjs'
import { makePicture, makeVideo, pictureKind } from './lib/media-fixture.mjs'

const run = promisify(execFile)
const binary = join(buildDir(), 'family-service')
const skip = existsSync(binary) ? false : 'needs PAVOLI_BUILD_DIR with family-service'
const shots = join(dirname(fileURLToPath(import.meta.url)), 'screenshots')
const HOSTILE = '<img src=x onerror=alert(1)>"\'&'

// Peak and current resident memory of a process, in MiB.
function memoryOf(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kb = (key) => Number(new RegExp(`${key}:\\s+(\\d+) kB`).exec(status)[1])
  return { rss: kb('VmRSS') / 1024, peak: kb('VmHWM') / 1024 }
}

// Polls `check` until it gives a truthy value (bounded), for states outside the page.
async function until(check, what, timeout = 60000) {
  const end = Date.now() + timeout
  for (;;) {
    const value = await check()
    if (value) return value
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`)
    await new Promise((r) => setTimeout(r, 50))
  }
}

// An MP4 the players take as it is, grown to `megabytes` with a top-level "free" box at its end.
async function bigMp4(file, megabytes) {
  await makeVideo(file, { seconds: 2 })
  const fd = openSync(file, 'a')
  const size = megabytes * 1024 * 1024
  const header = Buffer.alloc(8)
  header.writeUInt32BE(size, 0)
  header.write('free', 4)
  writeSync(fd, header)
  const zeros = Buffer.alloc(1024 * 1024)
  for (let left = size - 8; left > 0; left -= zeros.length) writeSync(fd, zeros, 0, Math.min(left, zeros.length))
  closeSync(fd)
}

describe('parents centre', { skip }, () => {
  let service, browser, context, page, work, db, kidsToken, familyId
  const base = () => service.baseUrl + '/admin/parent'
  const kids = (path) => service.api(path, { token: kidsToken })
  const myCollection = async (title) => (await kids('/api/kids/collections')).body.items.find((c) => c.title === title)
  const rowOf = (title) => page.locator('tr.collection', { has: page.locator('a.title', { hasText: title }) })
  const csrf = async () => /name="csrf" value="([0-9a-f]+)"/.exec(await (await fetch(base() + '/collections', { headers: { Authorization: service.parentsAuth } })).text())[1]

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pavoli-parents-'))
    service = await startFamilyService()
    db = join(service.dataDir, 'family.db')
    familyId = Number(await sqlite(db, "SELECT value FROM meta WHERE key = 'demo_family';"))
    ;({ token: kidsToken } = await service.login())
    // Two episodes imported while the service runs: the kids' API shows them on its next request.
    mkdirSync(join(work, 'in'))
    await makeVideo(join(work, 'in', '第1集.mp4'), { seconds: 2 })
    await makeVideo(join(work, 'in', '第2集.mp4'), { seconds: 3 })
    await run(binary, ['import', '--settings', service.settingsFile, '--data', service.dataDir, '--family', String(familyId),
      '--title', '小猪一家', '--type', 'video', join(work, 'in')])
    browser = await launchBrowser()
    context = await browser.newContext({
      viewport: { width: 1280, height: 800 },
      httpCredentials: { username: 'parent', password: service.settings.PAVOLI_PARENT_PASSWORD },
    })
    page = await context.newPage()
  })
  after(async () => {
    await browser?.close()
    await service?.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  test('collections: rename, ages, cover, order, hide and show, with the kids API following at once', async () => {
    const imported = await myCollection('小猪一家')
    assert.ok(imported, 'the import run while the service was up shows at once')
    assert.equal(imported.episodeCount, 2)

    await page.goto(base() + '/collections')
    await rowOf('小猪一家').locator('a.title').click()
    await page.fill('input[name="title"][maxlength="60"][required][value="小猪一家"]', '小猪佩奇')
    await page.click('form[action$="/rename"] button')
    await page.waitForSelector('.notice')
    await page.fill('input[name="ageMin"]', '3')
    await page.fill('input[name="ageMax"]', '6')
    await page.click('form[action$="/ages"] button')
    await page.waitForSelector('.notice')
    await makePicture(join(work, 'cover.png'), 'teal')
    await page.setInputFiles('form[action$="/cover"] input[type=file]', join(work, 'cover.png'))
    await page.click('form[action$="/cover"] button[type=submit]')
    await page.waitForURL(/done=cover/)
    const renamed = await myCollection('小猪佩奇')
    assert.deepEqual([renamed.ageMin, renamed.ageMax, renamed.slug], [3, 6, imported.slug])
    assert.notEqual(renamed.coverUrl, imported.coverUrl)
    assert.equal(pictureKind(Buffer.from(await (await fetch(renamed.coverUrl)).arrayBuffer())), 'jpeg')

    // Order: the new collection is last; two steps up put it before the two last demo ones.
    const order = async () => (await kids('/api/kids/collections')).body.items.map((c) => c.title)
    const before = await order()
    await page.goto(base() + '/collections')
    for (let i = 0; i < 2; i++) {
      await rowOf('小猪佩奇').locator('form[action$="/move-up"] button').click()
      await page.waitForSelector('.notice')
    }
    const moved = before.filter((t) => t !== '小猪佩奇')
    moved.splice(moved.length - 2, 0, '小猪佩奇')
    assert.deepEqual(await order(), moved)

    await rowOf('小猪佩奇').locator('form[action$="/hide"] button').click()
    await page.waitForSelector('.notice')
    assert.equal(await myCollection('小猪佩奇'), undefined)
    assert.equal((await kids('/api/kids/collections/' + encodeURIComponent(renamed.slug))).status, 404)
    await rowOf('小猪佩奇').locator('form[action$="/show"] button').click()
    await page.waitForSelector('.notice')
    assert.ok(await myCollection('小猪佩奇'))
  })

  test('episodes: rename, reorder, delete (with its files), and uploads with the same checks as the import', async () => {
    const c = await myCollection('小猪佩奇')
    const detail = async () => (await kids('/api/kids/collections/' + encodeURIComponent(c.slug))).body
    const first = await detail()
    await page.goto(`${base()}/collections/${c.id}`)
    const row = (id) => page.locator(`tr.episode[data-id="${id}"]`)
    await row(first.episodes[0].id).locator('input[name="title"]').fill('第一集 上学')
    await row(first.episodes[0].id).locator('form.rename button').click()
    await page.waitForSelector('.notice')
    await row(first.episodes[0].id).locator('form[action$="/move-down"] button').click()
    await page.waitForSelector('.notice')
    const swapped = await detail()
    assert.deepEqual(swapped.episodes.map((e) => [e.title, e.episodeNumber]), [['第2集', 1], ['第一集 上学', 2]])

    // Upload: one good file and one that only pretends to be a video.
    await makeVideo(join(work, '第3集 下雨.mkv'), { seconds: 2 })
    writeFileSync(join(work, '假的.mp4'), 'not a video')
    await page.setInputFiles('form.upload input[type=file]', [join(work, '第3集 下雨.mkv'), join(work, '假的.mp4')])
    await page.click('form.upload button[type=submit]')
    await page.waitForURL(/[?&]result=/)
    assert.match(await page.textContent('.notice'), /已添加 1 集/)
    assert.match(await page.textContent('.error'), /假的\.mp4/)
    const uploaded = await detail()
    assert.deepEqual(uploaded.episodes.map((e) => e.title), ['第2集', '第一集 上学', '下雨'])
    assert.ok(Math.abs(uploaded.episodes[2].duration - 2) <= 0.5)
    assert.match(uploaded.episodes[2].resourceUrl, /\/media\/lib\/[0-9a-f]{32}\/media\.mp4$/)

    // Delete: it asks first on a page of its own, naming the episode and its files; a post
    // without that confirmation only leads back to the question.
    const gone = uploaded.episodes[0]
    const folder = join(service.dataDir, dirname(new URL(gone.resourceUrl).pathname))
    assert.ok(existsSync(folder))
    await page.goto(`${base()}/collections/${c.id}`)
    await row(gone.id).locator('a[href$="/delete"]').click()
    await page.waitForSelector('.confirm-delete')
    assert.match(await page.textContent('.confirm-delete h2'), /删除第 1 集「第2集」/)
    const files = readdirSync(folder).length
    assert.equal(Number(await page.getAttribute('.confirm-delete', 'data-files')), files)
    assert.match(await page.textContent('.confirm-delete .what-goes'), new RegExp(`小猪佩奇.*连同 ${files} 个文件`))
    const unconfirmed = await fetch(`${base()}/episodes/${gone.id}/delete`, {
      method: 'POST', redirect: 'manual', body: new URLSearchParams({ csrf: await csrf() }).toString(),
      headers: { Authorization: service.parentsAuth, 'Content-Type': 'application/x-www-form-urlencoded' },
    })
    assert.equal(unconfirmed.status, 303)
    assert.match(unconfirmed.headers.get('location'), new RegExp(`/admin/parent/episodes/${gone.id}/delete$`))
    assert.equal((await kids(`/api/kids/episodes/${gone.id}/play`)).status, 200, 'nothing is deleted before the confirmation')
    assert.ok(existsSync(folder))
    await page.click('.confirm-delete button.danger')
    await page.waitForSelector('.notice')
    assert.equal((await kids(`/api/kids/episodes/${gone.id}/play`)).status, 404)
    assert.equal(existsSync(folder), false)
    assert.deepEqual((await detail()).episodes.map((e) => [e.title, e.episodeNumber]), [['第一集 上学', 1], ['下雨', 2]])
  })

  test('a 200 MB upload through the page keeps the service under 100 MB of memory', async () => {
    const c = await myCollection('小猪佩奇')
    const file = join(work, '大文件.mp4')
    await bigMp4(file, 200)
    await page.goto(`${base()}/collections/${c.id}`)
    const before = memoryOf(service.pid)
    await page.setInputFiles('form.upload input[type=file]', file)
    await page.click('form.upload button[type=submit]')
    await page.waitForSelector('.notice', { timeout: 180000 })
    const after = memoryOf(service.pid)
    process.stdout.write(`# service memory: before ${before.rss.toFixed(1)} MiB, peak ${after.peak.toFixed(1)} MiB\n`)
    assert.ok(after.peak < 100, `peak RSS ${after.peak} MiB`)
    const last = (await kids('/api/kids/collections/' + encodeURIComponent(c.slug))).body.episodes.at(-1)
    assert.equal(last.title, '大文件')
    const head = await fetch(last.resourceUrl, { method: 'HEAD' })
    assert.ok(Number(head.headers.get('content-length')) > 200 * 1024 * 1024)
    assert.deepEqual(readdirSync(join(service.dataDir, 'staging')), [])
  })

  test('an upload of 200 MB shows its progress, can be cancelled and leaves nothing behind', async () => {
    const c = await myCollection('小猪佩奇')
    const file = join(work, '取消的.mp4')
    writeFileSync(file, '')
    truncateSync(file, 200 * 1024 * 1024)
    const staging = join(service.dataDir, 'staging')
    const stagedNow = () => (existsSync(staging) ? readdirSync(staging) : [])
    assert.deepEqual(stagedNow(), [])
    const rows = 'SELECT id, title FROM episodes ORDER BY id;'
    const before = await sqlite(db, rows)
    await page.goto(`${base()}/collections/${c.id}`)
    // Slowed down, so that the body is still travelling when the parent cancels it.
    const cdp = await context.newCDPSession(page)
    await cdp.send('Network.enable')
    await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 4 * 1024 * 1024 })
    try {
      await page.evaluate(() => {
        const bar = document.querySelector('form.upload progress')
        window.progressSeen = []
        new MutationObserver(() => window.progressSeen.push([bar.value, bar.max])).observe(bar, { attributes: true, attributeFilter: ['value'] })
      })
      await page.setInputFiles('form.upload input[type=file]', file)
      await page.click('form.upload button[type=submit]')
      assert.equal(await page.isDisabled('form.upload button[type=submit]'), true, 'the button is off while sending')
      const steps = await waitFor(page, () => {
        const moving = window.progressSeen.filter(([v, max]) => v > 0 && v < max)
        return new Set(moving.map(([v]) => v)).size >= 2 && moving
      }, null, { timeout: 60000 })
      assert.ok(steps.every(([, max]) => max > 200 * 1024 * 1024), 'progress counts the whole body')
      assert.match(await page.textContent('form.upload .upload-status'), /已上传 \d+%（[\d.]+ MiB \/ 200 MiB）/)
      const [folder] = await until(() => stagedNow().length > 0 && stagedNow(), 'the staging folder of the upload')
      await screenshot(page, join(shots, 'parents-upload-1280x800.png'))
      await page.click('form.upload button.cancel')
      await page.waitForSelector('form.upload .upload-status:text("已取消上传")')
      assert.equal(await page.isDisabled('form.upload button[type=submit]'), false)
      assert.equal(await page.isHidden('form.upload button.cancel'), true)
      await until(() => !existsSync(join(staging, folder)), 'the staging folder to go')
      assert.deepEqual(stagedNow(), [])
      assert.equal(await sqlite(db, rows), before)
    } finally {
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: -1 })
      await cdp.detach()
    }
  })

  test('a reload of a result page posts nothing again', async () => {
    const c = await myCollection('小猪佩奇')
    const posts = []
    const onRequest = (r) => r.method() !== 'GET' && posts.push(`${r.method()} ${r.url()}`)
    const state = 'SELECT id, title FROM episodes ORDER BY id; SELECT title, age_min, age_max FROM collections ORDER BY id;'
    await page.goto(`${base()}/collections/${c.id}`)
    const results = []
    // A saved form, a refused one and an upload that was refused: each ends on a page of its own.
    await page.fill('input[name="title"][maxlength="60"][required][value="小猪佩奇"]', '小猪佩奇')
    await page.click('form[action$="/rename"] button')
    await page.waitForURL(/done=renamed/)
    results.push([page.url(), await page.textContent('.notice')])
    await page.fill('input[name="ageMin"]', '9')
    await page.fill('input[name="ageMax"]', '4')
    await page.click('form[action$="/ages"] button')
    await page.waitForURL(/result=/)
    results.push([page.url(), await page.textContent('.error')])
    writeFileSync(join(work, '坏的.mp4'), 'not a video either')
    await page.setInputFiles('form.upload input[type=file]', join(work, '坏的.mp4'))
    await page.click('form.upload button[type=submit]')
    await page.waitForURL((url) => url.href !== results[1][0] && /result=/.test(url.href))
    results.push([page.url(), await page.textContent('.error')])
    assert.match(results[2][1], /坏的\.mp4/)
    const before = await sqlite(db, state)
    page.on('request', onRequest)
    try {
      for (const [url, shown] of results) {
        await page.goto(url)
        await page.reload()
        assert.equal(await page.textContent(shown === results[0][1] ? '.notice' : '.error'), shown, url)
      }
    } finally {
      page.off('request', onRequest)
    }
    assert.deepEqual(posts, [])
    assert.equal(await sqlite(db, state), before)
  })

  test('without script the upload form posts on its own and lands on its result page', async () => {
    const c = await myCollection('小猪佩奇')
    const plain = await browser.newContext({
      javaScriptEnabled: false,
      httpCredentials: { username: 'parent', password: service.settings.PAVOLI_PARENT_PASSWORD },
    })
    try {
      const p = await plain.newPage()
      await p.goto(`${base()}/collections/${c.id}`)
      assert.equal(await p.isVisible('form.upload button.cancel'), false)
      assert.equal(await p.isVisible('form.upload progress'), false)
      writeFileSync(join(work, '也是假的.mp4'), 'still not a video')
      await p.setInputFiles('form.upload input[type=file]', join(work, '也是假的.mp4'))
      await p.click('form.upload button[type=submit]')
      await p.waitForURL(/result=/)
      assert.match(await p.textContent('.error'), /也是假的\.mp4/)
    } finally {
      await plain.close()
    }
  })

  test('without the password or the page token nothing changes', async () => {
    const c = await myCollection('小猪佩奇')
    const token = await csrf()
    const form = (fields) => new URLSearchParams(fields).toString()
    const post = (path, body, headers = {}) =>
      fetch(base() + path, { method: 'POST', redirect: 'manual', body, headers: { 'Content-Type': 'application/x-www-form-urlencoded', ...headers } })
    const auth = { Authorization: service.parentsAuth }
    const wrong = { Authorization: 'Basic ' + Buffer.from('parent:wrong-password').toString('base64') }
    const cases = [
      ['rename without the password', () => post(`/collections/${c.id}/rename`, form({ csrf: token, title: 'x' })), 401],
      ['rename with a wrong password', () => post(`/collections/${c.id}/rename`, form({ csrf: token, title: 'x' }), wrong), 401],
      ['rename without the token', () => post(`/collections/${c.id}/rename`, form({ title: 'x' }), auth), 403],
      ['delete with a wrong token', () => post(`/collections/${c.id}/delete`, form({ csrf: 'f'.repeat(64) }), auth), 403],
      ['passcode without the token', () => post(`/passcode/${familyId}`, form({ passcode: '8888' }), auth), 403],
      ['report without the password', () => fetch(base() + '/report'), 401],
    ]
    const fd = () => {
      const f = new FormData()
      f.append('file', new Blob([readFileSync(join(work, 'cover.png'))]), 'c.png')
      return f
    }
    cases.push(['upload without the password', () => fetch(`${base()}/collections/${c.id}/cover`, { method: 'POST', body: fd() }), 401])
    cases.push(['upload without the token', () => fetch(`${base()}/collections/${c.id}/cover`, { method: 'POST', body: fd(), headers: auth }), 403])
    const snapshot = await sqlite(db, 'SELECT * FROM collections ORDER BY id; SELECT * FROM episodes ORDER BY id; SELECT passcode_hash FROM families;')
    for (const [what, send, status] of cases) assert.equal((await send()).status, status, what)
    assert.equal(await sqlite(db, 'SELECT * FROM collections ORDER BY id; SELECT * FROM episodes ORDER BY id; SELECT passcode_hash FROM families;'), snapshot)
    assert.deepEqual(readdirSync(join(service.dataDir, 'staging')), [])
  })

  test('an upload above the limit from the settings is refused and leaves nothing behind', async () => {
    const settingsFile = join(work, 'small-limit.env')
    writeFileSync(settingsFile, readFileSync(service.settingsFile, 'utf8') + '\nPAVOLI_PARENT_UPLOAD_MAX_MB=1\n')
    const port = await freePort()
    const text = readFileSync(settingsFile, 'utf8').replace(/^PAVOLI_SERVICE_BASE_URL=.*$/m, `PAVOLI_SERVICE_BASE_URL=http://127.0.0.1:${port}`)
    writeFileSync(settingsFile, text)
    const small = await startFamilyService({ settingsFile })
    try {
      const auth = { Authorization: small.parentsAuth }
      const page = await (await fetch(small.baseUrl + '/admin/parent/collections', { headers: auth })).text()
      const token = /name="csrf" value="([0-9a-f]+)"/.exec(page)[1]
      const id = /href="\/admin\/parent\/collections\/(\d+)"/.exec(page)[1]
      const limit = /每次最多 ([^；<]+)/.exec(await (await fetch(`${small.baseUrl}/admin/parent/collections/${id}`, { headers: auth })).text())[1]
      assert.equal(limit, '1 MiB')
      const form = new FormData()
      form.append('csrf', token)
      form.append('file', new Blob([Buffer.alloc(2 * 1024 * 1024, 7)]), 'big.mp4')
      const before = await sqlite(join(small.dataDir, 'family.db'), 'SELECT COUNT(*) FROM episodes;')
      // The service answers 413 and closes; a client still sending may see the connection reset instead.
      const r = await fetch(`${small.baseUrl}/admin/parent/collections/${id}/episodes`, { method: 'POST', body: form, headers: auth })
        .catch((e) => ({ reset: /ECONNRESET|EPIPE|other side closed/.test(String(e.cause ?? e)) }))
      if (!r.reset) {
        assert.equal(r.status, 413)
        assert.equal((await r.json()).statusMessage, 'PAYLOAD_TOO_LARGE')
      }
      assert.equal(await sqlite(join(small.dataDir, 'family.db'), 'SELECT COUNT(*) FROM episodes;'), before)
      const staging = join(small.dataDir, 'staging')
      assert.deepEqual(existsSync(staging) ? readdirSync(staging) : [], [])
    } finally {
      await small.stop()
    }
  })

  test('stored text is shown as text', async () => {
    await page.goto(base() + '/collections')
    await page.fill('.new-collection input[name="title"]', HOSTILE)
    await page.selectOption('.new-collection select', 'music')
    await page.click('.new-collection button')
    await page.waitForSelector('.notice')
    assert.equal(await page.textContent('.collection-detail h2'), HOSTILE)
    await page.goto(base() + '/collections')
    assert.equal(await page.locator('img[src="x"]').count(), 0)
    assert.equal(await page.locator('a.title', { hasText: HOSTILE }).count(), 1)
  })

  test('the watch report counts the seeded history and draws it against the allowance', async () => {
    const now = Date.now()
    const day = 24 * 3600 * 1000
    const c = await myCollection('小猪佩奇')
    const episode = (await kids('/api/kids/collections/' + encodeURIComponent(c.slug))).body.episodes[0].id
    const book = (await kids('/api/kids/collections')).body.items.find((x) => x.type === 'book')
    const bookEpisode = (await kids('/api/kids/collections/' + encodeURIComponent(book.slug))).body.episodes[0].id
    // Minutes per day (days ago -> minutes): each a play then an exit that many minutes later, at noon.
    const seeded = { 1: 25, 3: 45, 6: 10 }
    const noon = (ago) => { const d = new Date(now - ago * day); d.setHours(12, 0, 0, 0); return d.getTime() }
    const rows = Object.entries(seeded).flatMap(([ago, min]) => [
      `(${familyId}, 'play', ${c.id}, NULL, 'linux', ${noon(ago)}, NULL, NULL)`,
      `(${familyId}, 'exit', NULL, NULL, 'linux', ${noon(ago) + min * 60000}, NULL, NULL)`,
    ])
    // Yesterday also: the app opened and returned to (two rows, as the page sent them), and a
    // book open for 12 minutes with 18 pages turned. Two days ago: one play reported twice.
    rows.push(`(${familyId}, 'play', ${c.id}, ${episode}, 'linux', ${noon(2)}, NULL, NULL)`,
      `(${familyId}, 'play', ${c.id}, ${episode}, 'linux', ${noon(2) + 2000}, NULL, NULL)`,
      `(${familyId}, 'open_app', NULL, NULL, 'linux', ${noon(1) - 60000}, NULL, NULL)`,
      `(${familyId}, 'open_app', NULL, NULL, 'linux', ${noon(1) + 26 * 60000}, NULL, NULL)`,
      `(${familyId}, 'read', ${book.id}, ${bookEpisode}, 'linux', ${noon(1) + 40 * 60000}, 18, 720)`)
    await sqlite(db, `INSERT INTO activity (family_id, action, collection_id, episode_id, client_type, at, pages_turned, seconds) VALUES ${rows.join(', ')};
      INSERT INTO snapshots (family_id, object_key, kind, distance_cm, device_class, stored_name, at) VALUES
        (${familyId}, 'k1', 'remind', 22.5, 'pc', 'none1.jpg', ${noon(1)}), (${familyId}, 'k2', 'pause', 18, 'pc', 'none2.jpg', ${noon(1) + 1000});`)
    await page.goto(base() + '/report')
    const bars = await page.$$eval(`#report-${familyId} rect.bar`, (rs) => rs.map((r) => ({ date: r.dataset.date, minutes: Number(r.dataset.minutes), height: Number(r.getAttribute('height')) })))
    assert.equal(bars.length, 14)
    const localDate = (t) => { const d = new Date(t); return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}` }
    for (const [ago, min] of Object.entries(seeded)) {
      const bar = bars.find((b) => b.date === localDate(noon(ago)))
      assert.equal(bar?.minutes, min, `day -${ago}`)
    }
    const b25 = bars.find((b) => b.minutes === 25)
    const b45 = bars.find((b) => b.minutes === 45)
    assert.ok(Math.abs(b45.height / b25.height - 45 / 25) < 0.02, 'bar heights follow the minutes')
    const allowance = await page.getAttribute(`#report-${familyId} line.allowance`, 'data-minutes')
    assert.equal(Number(allowance), 30)
    assert.match(await page.textContent(`#report-${familyId} .top-week`), /小猪佩奇 · 视频 · 80 分钟/)
    assert.match(await page.textContent(`#report-${familyId} .top-week`), new RegExp(`${book.title} · 绘本 · 12 分钟 · 翻了 18 页`))
    const yesterday = page.locator(`#report-${familyId} tr[data-date="${localDate(noon(1))}"]`)
    const cells = {}
    for (const k of ['minutes', 'plays', 'reading', 'pages', 'opens', 'reminders', 'pauses']) cells[k] = Number(await yesterday.locator('.' + k).textContent())
    assert.deepEqual(cells, { minutes: 25, plays: 1, reading: 12, pages: 18, opens: 2, reminders: 1, pauses: 1 })
    assert.equal(await page.textContent(`#report-${familyId} tr[data-date="${localDate(noon(2))}"] .plays`), '1')

    // A book closed on the child's side arrives through the kids' API and shows in the activity list.
    const read = (body) => service.api('/api/kids/activity', { method: 'POST', token: kidsToken, body: { action: 'read', collectionId: book.id, episodeId: bookEpisode, ...body } })
    assert.equal((await read({ pagesTurned: 7, seconds: 125 })).status, 200)
    assert.equal((await read({ pagesTurned: 7, seconds: -1 })).status, 400)
    assert.equal((await read({ pagesTurned: 7 })).status, 400)
    await page.goto(base() + '/families')
    assert.equal(await page.textContent('table.activity tr[data-action="read"] td.action'), '阅读 7 页 · 2 分钟')
    assert.equal(await page.locator('script').count(), 0)
  })

  test('snapshots: the gallery and delete with its file', async () => {
    const file = join(service.dataDir, 'uploads', 'shot-test.jpg')
    await makePicture(file.replace(/\.jpg$/, '.png'), 'pink')
    await run('ffmpeg', ['-nostdin', '-y', '-v', 'error', '-i', file.replace(/\.jpg$/, '.png'), file])
    await sqlite(db, `INSERT INTO snapshots (family_id, object_key, kind, distance_cm, device_class, stored_name, at)
      VALUES (${familyId}, 'k3', 'remind', 21.5, 'pad', 'shot-test.jpg', ${Date.now()});`)
    const id = Number(await sqlite(db, "SELECT id FROM snapshots WHERE object_key = 'k3';"))
    await page.goto(base() + '/snapshots')
    const figure = page.locator(`figure.shot[data-id="${id}"]`)
    assert.match(await figure.textContent(), /提醒 · 21\.5 厘米 · pad/)
    assert.ok(await figure.locator('img').evaluate((img) => img.complete && img.naturalWidth > 0))
    await figure.locator('button').click()
    await page.waitForSelector('.notice')
    assert.equal(await page.locator(`figure.shot[data-id="${id}"]`).count(), 0)
    assert.equal(existsSync(file), false)
  })

  test('a new passcode is shown once and signs the child in', async () => {
    await page.goto(base() + '/families')
    await page.click(`form[action="/admin/parent/passcode/${familyId}"] button`)
    const passcode = (await page.textContent('#new-passcode')).trim()
    assert.match(passcode, /^\d{6}$/)
    assert.equal((await service.api('/api/kids/verify', { method: 'POST', body: { passcode } })).status, 200)
    assert.equal((await service.api('/api/kids/verify', { method: 'POST', body: { passcode: service.passcode } })).status, 400)
    await page.goto(base() + '/families')
    assert.equal((await page.content()).includes(passcode), false)
    await page.fill(`form[action="/admin/parent/passcode/${familyId}"] input[name="passcode"]`, '24680')
    await page.click(`form[action="/admin/parent/passcode/${familyId}"] button`)
    assert.equal((await page.textContent('#new-passcode')).trim(), '24680')
    assert.equal((await service.api('/api/kids/verify', { method: 'POST', body: { passcode: '24680' } })).status, 200)
  })

  // At phone width: tables are lists, buttons keep their words, the chart's text is readable.
  async function phoneChecks(name) {
    const display = (selector) => page.$$eval(selector, (els) => [...new Set(els.map((e) => getComputedStyle(e).display))])
    const oneLine = (selector) => page.$$eval(selector, (els) => els.filter((e) => e.offsetParent).every((e) => {
      const r = document.createRange()
      r.selectNodeContents(e)
      return new Set([...r.getClientRects()].map((rect) => Math.round(rect.top))).size === 1
    }))
    if (name === 'collections' || name === 'collection') {
      const rows = name === 'collections' ? 'tr.collection' : 'tr.episode'
      assert.deepEqual(await display(rows), ['block'], name)
      assert.equal(await display('thead').then((d) => d.join()), 'none')
      assert.ok(await oneLine('a.button, button'), `${name}: a button's words wrap`)
    }
    if (name === 'report') {
      assert.deepEqual(await display('table.per-day tr'), ['block'])
      const heights = await page.$$eval('.watch-chart text.day', (ts) => ts.filter((t) => getComputedStyle(t).display !== 'none').map((t) => t.getBoundingClientRect().height))
      assert.ok(heights.length >= 7 && heights.every((h) => h >= 9), `chart text ${heights}`)
    }
    if (name === 'families') assert.deepEqual(await display('table.activity tr'), ['block'])
    const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth)
    assert.ok(overflow <= 0, `${name} is ${overflow} px wider than the screen`)
  }

  test('deleting a collection removes its files and the kids API answers not found', async () => {
    const c = await myCollection('小猪佩奇')
    const detail = (await kids('/api/kids/collections/' + encodeURIComponent(c.slug))).body
    const folders = detail.episodes.map((e) => join(service.dataDir, dirname(new URL(e.resourceUrl).pathname)))

    // Screenshots first, with the collection still there.
    for (const [w, h] of [[1280, 800], [390, 844]]) {
      await page.setViewportSize({ width: w, height: h })
      for (const [name, path] of [['families', '/families'], ['collections', '/collections'], ['collection', `/collections/${c.id}`],
        ['report', '/report'], ['snapshots', '/snapshots'], ['delete', `/collections/${c.id}/delete`]]) {
        await page.goto(base() + path)
        await screenshot(page, join(shots, `parents-${name}-${w}x${h}.png`))
        if (w === 390) await phoneChecks(name)
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 })

    await page.goto(base() + '/collections')
    await rowOf('小猪佩奇').locator('a[href$="/delete"]').click()
    await page.waitForSelector('.confirm-delete')
    assert.equal(Number(await page.textContent('.confirm-delete .episode-count')), detail.episodes.length)
    assert.deepEqual(await page.$$eval('.confirm-delete ol.goes li', (li) => li.map((l) => l.textContent)), detail.episodes.map((e) => e.title))
    assert.equal((await kids('/api/kids/collections/' + encodeURIComponent(c.slug))).status, 200, 'asking deletes nothing')
    await page.click('.confirm-delete button.danger')
    await page.waitForSelector('.notice')
    assert.equal((await kids('/api/kids/collections/' + encodeURIComponent(c.slug))).status, 404)
    assert.equal((await kids(`/api/kids/episodes/${detail.episodes[0].id}/play`)).status, 404)
    for (const f of folders) assert.equal(existsSync(f), false, f)
    // The demo media stay.
    assert.ok(readdirSync(join(service.dataDir, 'media', 'demo')).length > 0)
  })
})
