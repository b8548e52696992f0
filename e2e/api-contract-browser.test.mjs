// The page's service client, built from its real modules and run in Chromium,
// against the real family service on loopback.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { launchBrowser, serveDir } from './lib/browser.mjs'
import { buildClientPage, removeDir, sql, tempDir, waitFor } from './fixtures/api-contract/harness.mjs'
import { freePort, startFamilyService, writeSettingsFile } from './lib/family-service.mjs'

const buildDir = process.env.PAVOLI_BUILD_DIR
const serviceBinary = buildDir && join(buildDir, 'family-service')
const skip = !serviceBinary || !existsSync(serviceBinary) ? 'needs PAVOLI_BUILD_DIR with family-service' : false

describe('service client against the family service, in a browser', { skip }, () => {
  let dir, service, site, browser, dataDir, baseUrl

  before(async () => {
    // A service of our own on a free port, and the client built for it.
    dir = tempDir('pavoli-api-contract-')
    const settingsFile = join(dir, 'deployment.env')
    writeSettingsFile(settingsFile, await freePort())
    service = await startFamilyService({ settingsFile })
    baseUrl = service.baseUrl
    dataDir = service.dataDir
    await buildClientPage(settingsFile, join(dir, 'page'))
    site = await serveDir(join(dir, 'page'))
    browser = await launchBrowser()
  })

  after(async () => {
    await browser?.close()
    await site?.close()
    await service?.stop()
    if (dir) removeDir(dir)
  })

  // A fresh page (own storage, own module state) whose Date.now runs
  // `window.clockShiftMs` ahead of the real clock.
  async function openClient({ clockShiftMs = 0 } = {}) {
    const context = await browser.newContext()
    await context.addInitScript((shift) => {
      const realNow = Date.now.bind(Date)
      window.clockShiftMs = shift
      Date.now = () => realNow() + window.clockShiftMs
    }, clockShiftMs)
    const page = await context.newPage()
    const traffic = []
    page.on('response', (res) => {
      const url = new URL(res.url())
      if (url.origin === baseUrl) {
        traffic.push({ method: res.request().method(), path: url.pathname + url.search, status: res.status(), headers: res.request().headers() })
      }
    })
    await page.goto(site.origin + '/')
    await page.waitForFunction(() => window.apiReady === true)
    return { page, context, traffic, apiCalls: () => traffic.filter((t) => t.method !== 'OPTIONS') }
  }

  async function login(page) {
    return page.evaluate(async (passcode) => {
      const { token, family } = await window.api.verifyPasscode(passcode)
      window.api.saveFamilySession(token, family.nickname, family)
      return { token, family }
    }, service.passcode)
  }

  // Runs `fn` in the page and returns its value, or {error, status} when it rejects.
  function attempt(page, fn, arg) {
    return page.evaluate(
      async ([source, value]) => {
        try {
          return { value: await (0, eval)(source)(value) }
        } catch (err) {
          return { error: err.message, status: err.status, name: err.name }
        }
      },
      [fn.toString(), arg],
    )
  }

  it('logs in with the demo passcode and refuses a wrong one', async () => {
    const { page, context } = await openClient()
    const { token, family } = await login(page)
    assert.ok(token.length >= 32)
    assert.equal(typeof family.id, 'number')
    assert.deepEqual(await page.evaluate(() => window.api.getStoredFamily()), family)
    assert.equal(await page.evaluate(() => window.api.hasFamilySession()), true)

    const wrong = String((Number(service.passcode) + 1) % 10 ** service.passcode.length).padStart(service.passcode.length, '0')
    const refused = await attempt(page, (p) => window.api.verifyPasscode(p), wrong)
    assert.equal(refused.error.split(',')[0], 'INVALID_PASSCODE')
    await context.close()
  })

  it('reaches every kids endpoint, signed and authorised', async () => {
    const { page, context, apiCalls } = await openClient()
    const { family } = await login(page)

    const fetched = await page.evaluate(() => window.api.fetchFamily())
    assert.equal(fetched.id, family.id)
    assert.deepEqual(await page.evaluate(() => window.api.getStoredFamily()), fetched)

    const { items } = await page.evaluate(() => window.api.listCollections())
    assert.ok(items.length > 0)
    for (const c of items) {
      assert.equal(typeof c.id, 'number')
      assert.equal(typeof c.slug, 'string')
      assert.ok(['video', 'music', 'book'].includes(c.type), c.type)
    }
    const music = await page.evaluate(() => window.api.listCollections('music'))
    assert.ok(music.items.length > 0)
    assert.ok(music.items.every((c) => c.type === 'music'))

    const details = []
    for (const c of items) {
      const detail = await page.evaluate((slug) => window.api.getCollection(slug), c.slug)
      assert.equal(detail.id, c.id)
      assert.ok(Array.isArray(detail.episodes), c.slug)
      details.push(detail)
    }
    const detail = details.find((d) => d.episodes.length > 0)
    const episode = await page.evaluate((id) => window.api.getEpisodePlay(id), detail.episodes[0].id)
    assert.equal(episode.id, detail.episodes[0].id)
    assert.match(episode.resourceUrl, /^https?:\/\//)
    const media = await page.evaluate(async (url) => {
      const res = await fetch(url, { headers: { Range: 'bytes=0-15' } })
      return { status: res.status, length: (await res.arrayBuffer()).byteLength }
    }, episode.resourceUrl)
    assert.deepEqual(media, { status: 206, length: 16 })

    const missing = await attempt(page, (slug) => window.api.getCollection(slug), '没有 这个/星球')
    assert.equal(missing.status, 404)
    assert.ok(apiCalls().some((t) => t.path === '/api/kids/collections/%E6%B2%A1%E6%9C%89%20%E8%BF%99%E4%B8%AA%2F%E6%98%9F%E7%90%83'))

    // Snapshot: ticket, upload to the object storage with the page's own fetch, report.
    const ticket = await page.evaluate(() => window.api.signSnapshot())
    assert.ok(ticket.token && ticket.key && ticket.uploadUrl)
    const uploaded = await page.evaluate(async ({ token, key, uploadUrl }) => {
      const canvas = document.createElement('canvas')
      canvas.width = 32
      canvas.height = 24
      canvas.getContext('2d').fillRect(0, 0, 8, 8)
      const picture = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.72))
      const form = new FormData()
      form.append('token', token)
      form.append('key', key)
      form.append('file', picture, 'guard.jpg')
      return (await fetch(uploadUrl, { method: 'POST', body: form })).status
    }, ticket)
    assert.ok(uploaded >= 200 && uploaded < 300, `upload answered ${uploaded}`)
    await page.evaluate((key) => window.api.reportSnapshot({ key, kind: 'remind', distanceCm: 21, deviceClass: 'pc' }), ticket.key)
    assert.deepEqual(await sql(dataDir, `SELECT kind, distance_cm, device_class FROM snapshots WHERE object_key = '${ticket.key.replace(/'/g, "''")}'`), [['remind', '21.0', 'pc']])

    // The activity endpoint takes a signed POST from any client.
    await page.evaluate(() => window.api.apiRequest('/api/kids/activity', { method: 'POST', body: JSON.stringify({ action: 'open_app' }) }))
    assert.deepEqual(await sql(dataDir, `SELECT action FROM activity WHERE family_id = ${family.id}`), [['open_app']])

    for (const call of apiCalls().filter((t) => t.path.startsWith('/api/kids/'))) {
      assert.match(call.headers['x-sign'] ?? '', /^[0-9a-f]{64}$/, call.path)
      if (call.path !== '/api/kids/verify') assert.match(call.headers.authorization ?? '', /^Bearer /, call.path)
    }
    await context.close()
  })

  it('corrects a device clock 120 s ahead with the measured offset', async () => {
    const { page, context, apiCalls } = await openClient({ clockShiftMs: 120_000 })
    await login(page)
    const { items } = await page.evaluate(() => window.api.listCollections())
    assert.ok(items.length > 0)
    const offset = await page.evaluate(() => window.api.getClockOffsetMs())
    assert.ok(Math.abs(offset + 120_000) < 5_000, `offset ${offset}`)
    const calls = apiCalls()
    assert.equal(calls.filter((t) => t.path === '/api/public/time').length, 1)
    for (const call of calls.filter((t) => t.path.startsWith('/api/kids/'))) {
      assert.ok(Math.abs(Number(call.headers['x-timestamp']) - Date.now()) < 30_000, call.headers['x-timestamp'])
    }
    await context.close()
  })

  it('a clock moved 10 minutes after the time sync gets "REQUEST_EXPIRED", then re-syncs and succeeds', async () => {
    const { page, context, apiCalls } = await openClient()
    await login(page)
    await page.evaluate(() => {
      window.clockShiftMs = -600_000
    })
    const before = apiCalls().length
    const family = await page.evaluate(() => window.api.fetchFamily())
    assert.equal(typeof family.id, 'number')
    const calls = apiCalls().slice(before)
    assert.deepEqual(
      calls.map((t) => [t.path, t.status]),
      [['/api/kids/family', 403], ['/api/public/time', 200], ['/api/kids/family', 200]],
    )
    const offset = await page.evaluate(() => window.api.getClockOffsetMs())
    assert.ok(Math.abs(offset - 600_000) < 5_000, `offset ${offset}`)
    await context.close()
  })

  it('refuses a replayed nonce', async () => {
    const { page, context } = await openClient()
    await login(page)
    const statuses = await page.evaluate(async (url) => {
      const headers = {
        'Content-Type': 'application/json',
        ...(await window.api.signatureHeaders()),
        Authorization: 'Bearer ' + window.api.getFamilyToken(),
      }
      const first = await fetch(url, { headers })
      const second = await fetch(url, { headers })
      return [first.status, second.status, await second.json().catch(() => ({}))]
    }, baseUrl + '/api/kids/family')
    assert.equal(statuses[0], 200)
    assert.ok(statuses[1] >= 400 && statuses[1] < 500, `replay answered ${statuses[1]}`)
    assert.ok(statuses[2].statusMessage || statuses[2].message)
    await context.close()
  })

  it('an expired token ends the session and returns to the login page', async () => {
    const { page, context } = await openClient()
    await login(page)
    await page.evaluate(() => {
      location.hash = '#/collection/abc'
    })
    await sql(dataDir, 'UPDATE tokens SET expires_at = 1')
    const result = await attempt(page, () => window.api.fetchFamily())
    assert.equal(result.status, 401)
    assert.ok(result.error)
    assert.deepEqual(
      await page.evaluate(() => [window.api.hasFamilySession(), window.api.getStoredFamily(), location.hash]),
      [false, null, '#/login'],
    )
    await context.close()
  })

  it('reports no activity from a plain browser', async () => {
    const { page, context, apiCalls } = await openClient()
    await login(page)
    await page.evaluate(() => window.api.reportActivity('open_app'))
    await page.evaluate(() => window.api.listCollections())
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 300)))
    assert.equal(apiCalls().filter((t) => t.path === '/api/kids/activity').length, 0)
    await context.close()
  })

  it('opens the parents\' page in a new tab without opener', async () => {
    const { page, context } = await openClient()
    // The parents' page itself is the service's business; answer it here.
    await context.route(baseUrl + '/admin/parent/families', (route) => route.fulfill({ body: 'parents' }))
    const [popup] = await Promise.all([
      context.waitForEvent('page'),
      page.evaluate(() => window.api.openServicePage('/admin/parent/families')),
    ])
    await waitFor(() => popup.url() !== 'about:blank', { what: 'the new tab to navigate' })
    assert.equal(popup.url(), baseUrl + '/admin/parent/families')
    assert.equal(await popup.evaluate(() => window.opener), null)
    await context.close()
  })
})
