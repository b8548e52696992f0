// Bad input to the family service, as a table: every answer is a clear JSON error and the
// database is unchanged (compared with a dump taken by the sqlite3 program around each case).
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir, freePort, startFamilyService, writeSettingsFile } from './lib/family-service.mjs'

const binary = join(buildDir(), 'family-service')
const skip = existsSync(binary) ? false : 'needs PAVOLI_BUILD_DIR with family-service'

const JPEG = Buffer.from('ffd8ffe000104a46494600010100000100010000ffd9', 'hex')
const PNG = Buffer.from('89504e470d0a1a0a0000000d49484452', 'hex')

export function dumpDatabase(dataDir) {
  return execFileSync('sqlite3', ['-readonly', join(dataDir, 'family.db'), '.dump'], { encoding: 'utf8' })
}

function form(parts) {
  const f = new FormData()
  for (const [name, value] of parts) {
    if (Buffer.isBuffer(value)) f.append(name, new Blob([value], { type: 'image/jpeg' }), 'guard.jpg')
    else f.append(name, value)
  }
  return f
}

describe('family service bad input', { skip }, () => {
  let service, token, work, ticket, usedTicket, mp4Url
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pavoli-fs-bad-'))
    const settingsFile = join(work, 'deployment.env')
    writeSettingsFile(settingsFile, await freePort())
    service = await startFamilyService({ settingsFile })
    ;({ token } = await service.login())
    // One ticket used up by a good upload (for the reuse case), one left unused.
    usedTicket = (await service.api('/api/kids/snapshots/sign', { token })).body
    const up = await fetch(usedTicket.uploadUrl, { method: 'POST', body: form([['token', usedTicket.token], ['key', usedTicket.key], ['file', JPEG]]) })
    assert.equal(up.status, 200)
    ticket = (await service.api('/api/kids/snapshots/sign', { token })).body
    mp4Url = (await service.api('/api/kids/collections/bobo-bear', { token })).body.episodes[0].resourceUrl
  })
  after(async () => {
    await service?.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  const post = (path, body, extra = {}) => () => service.api(path, { method: 'POST', token, body, ...extra })
  const get = (path, extra = {}) => () => service.api(path, { token, ...extra })
  const raw = (path, init = {}) => async () => {
    const r = await fetch(service.baseUrl + path, init)
    const text = await r.text()
    let body = text
    try { body = JSON.parse(text) } catch {}
    return { status: r.status, headers: r.headers, body }
  }
  const upload = (parts) => async () => raw('/storage/upload', { method: 'POST', body: form(parts()) })()
  const range = (value) => raw(new URL(mp4Url).pathname, { headers: { Range: value } })
  const big = JSON.stringify({ action: 'open_app', pad: 'x'.repeat(20000) })

  // [name, request, status, statusMessage]
  const cases = [
    // malformed JSON, missing fields, wrong types
    ['verify: malformed JSON', () => post('/api/kids/verify', '{"passcode": 12', { token: undefined })(), 400, 'INVALID_REQUEST'],
    ['verify: a JSON array', () => post('/api/kids/verify', '[]', { token: undefined })(), 400, 'INVALID_REQUEST'],
    ['verify: no passcode', () => post('/api/kids/verify', {}, { token: undefined })(), 400, 'INVALID_REQUEST'],
    ['verify: passcode not text', () => post('/api/kids/verify', { passcode: 123456 }, { token: undefined })(), 400, 'INVALID_REQUEST'],
    ['activity: malformed JSON', () => post('/api/kids/activity', 'action=play')(), 400, 'INVALID_REQUEST'],
    ['activity: no action', () => post('/api/kids/activity', { collectionId: 1 })(), 400, 'INVALID_REQUEST'],
    ['activity: unknown action', () => post('/api/kids/activity', { action: "play'; DROP TABLE activity; --" })(), 400, 'INVALID_REQUEST'],
    ['activity: collectionId as text', () => post('/api/kids/activity', { action: 'play', collectionId: '1 OR 1=1' })(), 400, 'INVALID_REQUEST'],
    ['activity: another family\'s collection', () => post('/api/kids/activity', { action: 'view_collection', collectionId: 987654 })(), 400, 'INVALID_REQUEST'],
    ['report: missing fields', () => post('/api/kids/snapshots', { key: ticket.key })(), 400, 'INVALID_REQUEST'],
    ['report: unknown kind', () => post('/api/kids/snapshots', { key: ticket.key, kind: 'peek', distanceCm: 20, deviceClass: 'pc' })(), 400, 'INVALID_REQUEST'],
    ['report: distance not a number', () => post('/api/kids/snapshots', { key: ticket.key, kind: 'remind', distanceCm: '20', deviceClass: 'pc' })(), 400, 'INVALID_REQUEST'],
    ['report: a key never issued', () => post('/api/kids/snapshots', { key: "snapshots/1/x' OR '1'='1.jpg", kind: 'remind', distanceCm: 20, deviceClass: 'pc' })(), 404, 'UNKNOWN_SNAPSHOT'],
    ['report: a key not uploaded yet', () => post('/api/kids/snapshots', { key: ticket.key, kind: 'remind', distanceCm: 20, deviceClass: 'pc' })(), 409, 'SNAPSHOT_NOT_UPLOADED'],
    // oversize bodies
    ['oversize JSON body', () => post('/api/kids/activity', big)(), 413, 'PAYLOAD_TOO_LARGE'],
    ['oversize chunked body', () => raw('/api/kids/verify', {
      method: 'POST', duplex: 'half', headers: { 'Content-Type': 'application/json', ...service.sign() },
      body: new ReadableStream({ start(c) { for (let i = 0; i < 40; i++) c.enqueue(new TextEncoder().encode(' '.repeat(1000))); c.close() } }),
    })(), 413, 'PAYLOAD_TOO_LARGE'],
    ['oversize upload', upload(() => [['token', ticket.token], ['key', ticket.key], ['file', Buffer.concat([JPEG, Buffer.alloc(3 * 1024 * 1024)])]]), 413, 'PAYLOAD_TOO_LARGE'],
    // SQL metacharacters in slugs and passcodes
    ['slug with a quote', get('/api/kids/collections/' + encodeURIComponent("' OR '1'='1")), 404, 'NOT_FOUND'],
    ['slug with a comment', get('/api/kids/collections/' + encodeURIComponent("bobo-bear' --")), 404, 'NOT_FOUND'],
    ['slug as a LIKE pattern', get('/api/kids/collections/' + encodeURIComponent('bobo%')), 404, 'NOT_FOUND'],
    ['slug with an encoded slash', get('/api/kids/collections/bobo%2Fbear'), 404, 'NOT_FOUND'],
    ['slug that is not UTF-8', get('/api/kids/collections/%FF%FE'), 404, 'NOT_FOUND'],
    ['passcode with a quote', () => post('/api/kids/verify', { passcode: "' OR '1'='1" }, { token: undefined })(), 400, 'INVALID_PASSCODE'],
    ['passcode with a statement', () => post('/api/kids/verify', { passcode: '1; DROP TABLE families; --' }, { token: undefined })(), 400, 'INVALID_PASSCODE'],
    ['episode id with SQL', get('/api/kids/episodes/1%20OR%201=1/play'), 404, 'NOT_FOUND'],
    // traversal in media paths and upload keys
    ['media: encoded ../', raw('/media/..%2f..%2ffamily.db'), 400, 'INVALID_PATH'],
    // The URI parser already folds "%2e%2e" away: the path leaves /media/ and matches nothing.
    ['media: encoded .. segment', raw('/media/%2e%2e/secret.key'), 404, 'NOT_FOUND'],
    ['media: deeper traversal', raw('/media/demo/bobo-bear/..%2F..%2F..%2Fsecret.key'), 400, 'INVALID_PATH'],
    ['media: NUL byte', raw('/media/demo/bobo-bear/ep1.mp4%00.jpg'), 400, 'INVALID_PATH'],
    ['media: a type that is not served', raw('/media/demo/notes.db'), 404, 'NOT_FOUND'],
    ['releases: encoded ../', raw('/releases/..%2ffamily.db'), 400, 'INVALID_PATH'],
    ['upload: key with ../', upload(() => [['token', ticket.token], ['key', '../../family.db'], ['file', JPEG]]), 403, 'KEY_MISMATCH'],
    ['upload: absolute key', upload(() => [['token', ticket.token], ['key', '/etc/passwd'], ['file', JPEG]]), 403, 'KEY_MISMATCH'],
    // forged and reused upload tokens, bad forms
    ['upload: forged token', upload(() => [['token', 'f'.repeat(64)], ['key', ticket.key], ['file', JPEG]]), 401, 'INVALID_UPLOAD_TOKEN'],
    ['upload: another ticket\'s token', upload(() => [['token', usedTicket.token], ['key', ticket.key], ['file', JPEG]]), 403, 'KEY_MISMATCH'],
    ['upload: reused token', upload(() => [['token', usedTicket.token], ['key', usedTicket.key], ['file', JPEG]]), 409, 'UPLOAD_TOKEN_USED'],
    ['upload: not a JPEG', upload(() => [['token', ticket.token], ['key', ticket.key], ['file', PNG]]), 400, 'NOT_A_JPEG'],
    ['upload: no file part', upload(() => [['token', ticket.token], ['key', ticket.key]]), 400, 'INVALID_FORM'],
    ['upload: not a form', raw('/storage/upload', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }), 400, 'INVALID_FORM'],
    // bad Range headers
    ['range: last before first', () => range('bytes=5-2')(), 416, 'RANGE_NOT_SATISFIABLE'],
    ['range: not numbers', () => range('bytes=abc')(), 416, 'RANGE_NOT_SATISFIABLE'],
    ['range: beyond the end', () => range('bytes=999999999-')(), 416, 'RANGE_NOT_SATISFIABLE'],
    ['range: empty suffix', () => range('bytes=-0')(), 416, 'RANGE_NOT_SATISFIABLE'],
    // wrong method, unknown path
    ['GET on verify', get('/api/kids/verify'), 405, 'METHOD_NOT_ALLOWED'],
    ['unknown kids path', get('/api/kids/nothing-here'), 404, 'NOT_FOUND'],
  ]

  for (const [name, request, status, code] of cases) {
    test(name, async () => {
      const before = dumpDatabase(service.dataDir)
      const r = await request()
      assert.equal(r.status, status, `${name}: ${JSON.stringify(r.body)}`)
      assert.match(r.headers.get('content-type'), /^application\/json/)
      assert.equal(r.body.statusMessage, code)
      assert.equal(typeof r.body.message, 'string')
      assert.ok(r.body.message.length > 0)
      assert.equal(dumpDatabase(service.dataDir), before, `${name} changed the database`)
    })
  }

  test('a type filter with SQL in it matches nothing', async () => {
    const r = await service.api('/api/kids/collections?type=' + encodeURIComponent("video' OR '1'='1"), { token })
    assert.equal(r.status, 200)
    assert.deepEqual(r.body.items, [])
  })

  test('nothing was written outside the uploads folder, and only the one good upload inside it', () => {
    assert.deepEqual(readdirSync(service.dataDir).sort(), ['family.db', 'family.db-shm', 'family.db-wal', 'media', 'nonces.db', 'nonces.db-shm', 'nonces.db-wal', 'releases', 'secret.key', 'uploads'])
    const uploads = readdirSync(join(service.dataDir, 'uploads'))
    assert.equal(uploads.length, 1)
    assert.match(uploads[0], /^[0-9a-f]{64}\.jpg$/)
  })
})
