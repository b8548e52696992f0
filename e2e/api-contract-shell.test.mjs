// The page's service client inside the real shell: requests go through the
// shell's HTTP service, activity is reported, against the real family service
// on the loopback port the build baked in.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { buildClientScript, removeDir, repoRoot, sql, tempDir, waitFor } from './fixtures/api-contract/harness.mjs'
import { startFamilyService } from './lib/family-service.mjs'
import { launchShell } from './lib/shell.mjs'

const buildDir = process.env.PAVOLI_BUILD_DIR
const missing = [
  !buildDir && 'PAVOLI_BUILD_DIR',
  buildDir && !existsSync(join(buildDir, 'family-service')) && 'family-service',
  buildDir && !existsSync(join(buildDir, 'pavoli-kids-test')) && 'pavoli-kids-test',
  !existsSync(join(repoRoot, 'src/api/shellFetch.js')) && 'the shell fetch adapter',
  !process.env.DISPLAY && 'a display (run under xvfb-run)',
].filter(Boolean)
const skip = missing.length ? 'needs ' + missing.join(', ') : false

describe('service client inside the shell', { skip }, () => {
  let dir, dataDir, service, shell, clientScript

  before(async () => {
    dir = tempDir('pavoli-api-shell-')
    // The shell's page talks to the base URL of the build's settings, so the
    // service listens there and the client is built with the same settings.
    service = await startFamilyService()
    dataDir = service.dataDir
    clientScript = await buildClientScript(service.settingsFile, join(dir, 'client'))
    shell = await launchShell()
  })

  after(async () => {
    await shell?.close()
    await service?.stop()
    if (dir) removeDir(dir)
  })

  // A fresh client (own module state, empty session) in the shell's page,
  // whose Date.now runs `clockShiftMs` ahead of the real clock.
  async function freshClient({ clockShiftMs = 0 } = {}) {
    await shell.eval(
      `if (!window.realDateNow) {
         window.realDateNow = Date.now.bind(Date)
         Date.now = () => window.realDateNow() + window.clockShiftMs
       }
       window.clockShiftMs = arguments[1]
       localStorage.clear()
       ;(0, eval)(arguments[0])
       return typeof window.api.apiRequest`,
      clientScript,
      clockShiftMs,
    )
  }

  // Runs the body of an async function in the page with `api` in scope;
  // a rejection comes back as {error, status}.
  function inPage(body, ...args) {
    return shell.evalAsync(
      `const api = window.api
       try { return { value: await (async () => { ${body} })() } }
       catch (err) { return { error: err.message, status: err.status } }`,
      ...args,
    )
  }

  async function login() {
    const { value, error } = await inPage(
      `const { token, family } = await api.verifyPasscode(arguments[0])
       api.saveFamilySession(token, family.nickname, family)
       return { token, family }`,
      service.passcode,
    )
    assert.equal(error, undefined)
    return value
  }

  it('runs inside the shell and logs in with the demo passcode, refusing a wrong one', async () => {
    await freshClient()
    assert.equal(await shell.eval('return typeof window.__SHELL_BRIDGE__'), 'object')
    const { token, family } = await login()
    assert.ok(token.length >= 32)
    assert.equal(typeof family.id, 'number')
    const wrong = service.passcode.replace(/\d$/, (d) => String((Number(d) + 1) % 10))
    const refused = await inPage('return api.verifyPasscode(arguments[0])', wrong)
    assert.equal(refused.error.split(',')[0], 'INVALID_PASSCODE')
  })

  it('reaches every kids endpoint through the shell', async () => {
    await freshClient()
    const { family } = await login()
    const { value, error } = await inPage(`
      const family = await api.fetchFamily()
      const { items } = await api.listCollections()
      const books = await api.listCollections('book')
      const details = []
      for (const c of items) details.push(await api.getCollection(c.slug))
      const detail = details.find((d) => d.episodes.length > 0)
      const episode = await api.getEpisodePlay(detail.episodes[0].id)
      const ticket = await api.signSnapshot()
      const canvas = document.createElement('canvas')
      canvas.width = 32
      canvas.height = 24
      canvas.getContext('2d').fillRect(0, 0, 8, 8)
      const picture = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', 0.72))
      const form = new FormData()
      form.append('token', ticket.token)
      form.append('key', ticket.key)
      form.append('file', picture, 'guard.jpg')
      const upload = (await fetch(ticket.uploadUrl, { method: 'POST', body: form })).status
      await api.reportSnapshot({ key: ticket.key, kind: 'pause', distanceCm: 19, deviceClass: 'pc' })
      return { family, items, books: books.items, details, episode, key: ticket.key, upload, stored: api.getStoredFamily() }
    `)
    assert.equal(error, undefined)
    assert.equal(value.family.id, family.id)
    assert.deepEqual(value.stored, value.family)
    assert.ok(value.items.length > 0)
    assert.ok(value.books.length > 0 && value.books.every((c) => c.type === 'book'))
    assert.deepEqual(value.details.map((d) => d.id), value.items.map((c) => c.id))
    assert.match(value.episode.resourceUrl, /^https?:\/\//)
    assert.ok(value.upload >= 200 && value.upload < 300, `upload answered ${value.upload}`)
    assert.deepEqual(await sql(dataDir, `SELECT kind, device_class FROM snapshots WHERE object_key = '${value.key.replace(/'/g, "''")}'`), [['pause', 'pc']])
  })

  it('corrects a device clock 120 s ahead', async () => {
    await freshClient({ clockShiftMs: 120_000 })
    await login()
    const { value, error } = await inPage('await api.listCollections(); return api.getClockOffsetMs()')
    assert.equal(error, undefined)
    assert.ok(Math.abs(value + 120_000) < 5_000, `offset ${value}`)
  })

  it('re-syncs after "REQUEST_EXPIRED" when the clock moves 10 minutes after the sync', async () => {
    await freshClient()
    await login()
    assert.ok(Math.abs((await inPage('return api.getClockOffsetMs()')).value) < 5_000)
    await shell.eval('window.clockShiftMs = -600000')
    const { value, error } = await inPage('const family = await api.fetchFamily(); return [family.id, api.getClockOffsetMs()]')
    assert.equal(error, undefined)
    assert.equal(typeof value[0], 'number')
    assert.ok(Math.abs(value[1] - 600_000) < 5_000, `offset ${value[1]}`)
  })

  it('a replayed nonce is refused', async () => {
    await freshClient()
    await login()
    const { value } = await inPage(`
      const headers = { 'Content-Type': 'application/json', ...(await api.signatureHeaders()),
                        Authorization: 'Bearer ' + api.getFamilyToken() }
      const url = api.serviceUrl('/api/kids/family')
      const first = await api.transportFetch(url, { headers })
      const second = await api.transportFetch(url, { headers })
      return [first.status, second.status]
    `)
    assert.equal(value[0], 200)
    assert.ok(value[1] >= 400 && value[1] < 500, `replay answered ${value[1]}`)
  })

  it('records activity reports, and an expired token ends the session', async () => {
    await freshClient()
    const { family } = await login()
    const { value: items } = await inPage('return (await api.listCollections()).items')
    const collectionId = items[0].id
    const since = Date.now() - 60_000
    await inPage(
      `api.reportActivity('open_app')
       api.reportActivity('view_collection', { collectionId: arguments[0] })`,
      collectionId,
    )
    const rows = await waitFor(
      async () => {
        const r = await sql(dataDir, `SELECT action, IFNULL(collection_id, ''), client_type FROM activity
                                 WHERE family_id = ${family.id} AND at >= ${since} ORDER BY action`)
        return r.length >= 2 && r
      },
      { what: 'the activity rows' },
    )
    assert.deepEqual(rows, [['open_app', '', 'linux'], ['view_collection', String(collectionId), 'linux']])

    await shell.eval("location.hash = '#/'")
    await sql(dataDir, 'UPDATE tokens SET expires_at = 1')
    const result = await inPage('return api.fetchFamily()')
    assert.equal(result.status, 401)
    assert.deepEqual(
      (await inPage('return [api.hasFamilySession(), api.getStoredFamily(), location.hash]')).value,
      [false, null, '#/login'],
    )
  })
})
