// The family service against an attacker and a flaky network: range floods, links out of the
// served folders, password guessing, nonce floods, replays across a restart, slow and idle
// connections, and the scratch files an interrupted upload leaves behind. Real process, loopback.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir, freePort, startFamilyService, writeSettingsFile } from './lib/family-service.mjs'

const skip = existsSync(join(buildDir(), 'family-service')) ? false : 'needs PAVOLI_BUILD_DIR with family-service'
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Resident and peak resident memory of a process, in MiB.
function memoryMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)[1])
  return { rss: kb('VmRSS') / 1024, peak: kb('VmHWM') / 1024 }
}

// A raw connection that records what it received and when it was closed.
function rawConnection(port) {
  const socket = connect(port, '127.0.0.1')
  const c = { socket, received: '', closed: false }
  socket.setEncoding('latin1')
  socket.on('data', (d) => (c.received += d))
  socket.on('error', () => {})
  c.ended = new Promise((r) => socket.on('close', () => r((c.closed = true))))
  c.connected = new Promise((r) => socket.once('connect', r))
  return c
}

async function until(what, check, { timeoutMs = 15000, stepMs = 50 } = {}) {
  for (const deadline = Date.now() + timeoutMs; Date.now() < deadline; await sleep(stepMs)) if (await check()) return
  assert.fail(`${what} within ${timeoutMs} ms`)
}

describe('family service under hostile input', { skip }, () => {
  let service, token, work, dataDir, settingsFile
  const fileSize = 24 * 1024 // small, so that a regression copying it per range stays survivable
  const leftover = 'a'.repeat(64) + '.jpg.Ab12Cd'
  const finished = 'b'.repeat(64) + '.jpg'

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pavoli-fs-hostile-'))
    settingsFile = join(work, 'deployment.env')
    writeSettingsFile(settingsFile, await freePort())
    dataDir = join(work, 'data')
    // What the data folder holds before the start: a crash's scratch file, a finished upload,
    // a media file, and links from media/ and releases/ to a folder outside them.
    mkdirSync(join(dataDir, 'uploads'), { recursive: true })
    mkdirSync(join(dataDir, 'media', 'hostile'), { recursive: true })
    mkdirSync(join(dataDir, 'releases'), { recursive: true })
    mkdirSync(join(work, 'outside'))
    writeFileSync(join(dataDir, 'uploads', leftover), 'half a picture')
    writeFileSync(join(dataDir, 'uploads', finished), Buffer.from('ffd8ffe000ffd9', 'hex'))
    writeFileSync(join(dataDir, 'media', 'hostile', 'big.mp4'), Buffer.alloc(fileSize, 7))
    writeFileSync(join(work, 'outside', 'secret.mp4'), 'SECRET-OUTSIDE')
    symlinkSync(join(work, 'outside'), join(dataDir, 'media', 'linkdir'))
    symlinkSync(join(work, 'outside'), join(dataDir, 'releases', 'linkdir'))
    symlinkSync(join(work, 'outside', 'secret.mp4'), join(dataDir, 'media', 'hostile', 'link.mp4'))
    symlinkSync(join(dataDir, 'media', 'hostile'), join(dataDir, 'media', 'inner'))
    service = await startFamilyService({ settingsFile, dataDir })
    ;({ token } = await service.login())
  })
  after(async () => {
    await service?.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  test("an interrupted upload's scratch file is removed at start; finished uploads stay", () => {
    assert.equal(existsSync(join(dataDir, 'uploads', leftover)), false)
    assert.equal(existsSync(join(dataDir, 'uploads', finished)), true)
    assert.match(service.output(), /删除了 1 个未完成的上传文件/)
  })

  test('50,000 signed requests without a family token leave no nonce behind and memory where it was', async () => {
    // Before the other floods, whose freed memory would hide growth here.
    // At the far edge of the window, where a kept nonce would live longest; pipelined on a
    // few raw connections, as a flood would come.
    const edge = () => service.sign({ now: Date.now() + 299000 })
    const first = edge()
    assert.equal((await service.api('/api/kids/family', { sign: false, headers: first })).status, 401)
    const before = memoryMiB(service.pid).rss
    const port = Number(new URL(service.baseUrl).port)
    const flood = async (count) => {
      const c = rawConnection(port)
      await c.connected
      let answered = 0
      let tail = ''
      c.socket.on('data', (d) => {
        const text = tail + d
        answered += text.split('HTTP/1.1 401').length - 1
        tail = text.slice(-12) // shorter than the marker: never counted twice
        c.received = ''
      })
      for (let sent = 0; sent < count && !c.closed; ) {
        let batch = ''
        for (let i = 0; i < 250 && sent < count; i++, sent++) {
          batch += 'GET /api/kids/family HTTP/1.1\r\nHost: 127.0.0.1\r\n' +
            Object.entries(edge()).map(([k, v]) => `${k}: ${v}\r\n`).join('') + '\r\n'
        }
        c.socket.write(batch)
        const target = sent
        await until('the batch to be answered', () => answered >= target || c.closed, { timeoutMs: 60000, stepMs: 5 })
      }
      c.socket.destroy()
      return answered
    }
    const answered = await Promise.all(Array.from({ length: 4 }, () => flood(12500)))
    assert.deepEqual(answered, [12500, 12500, 12500, 12500])
    const grown = memoryMiB(service.pid).rss - before
    assert.ok(grown < 4, `memory grew by ${grown.toFixed(1)} MiB`)
    // The refused request's nonce was not kept: with a token the same headers are accepted once.
    assert.equal((await service.api('/api/kids/family', { token, sign: false, headers: first })).status, 200)
    const replay = await service.api('/api/kids/family', { token, sign: false, headers: first })
    assert.equal(replay.body.statusMessage, 'REPLAYED_NONCE')
  })

  test('many ranges get the whole file once with 200; memory stays low and the clock answers meanwhile', async () => {
    const url = service.baseUrl + '/media/hostile/big.mp4'
    const ranges = (n, spec) => 'bytes=' + Array(n).fill(spec).join(',')
    const hostile = [
      fetch(url, { headers: { Range: ranges(20000, '0-') } }),
      ...Array.from({ length: 8 }, () => fetch(url, { headers: { Range: ranges(1000, '0-') } })),
    ]
    const started = Date.now()
    const clock = await service.api('/api/public/time', { sign: false })
    const clockMs = Date.now() - started
    assert.equal(clock.status, 200)
    for (const answer of await Promise.all(hostile)) {
      assert.equal(answer.status, 200)
      assert.equal(answer.headers.get('content-length'), String(fileSize))
      assert.equal((await answer.arrayBuffer()).byteLength, fileSize)
    }
    // The other shapes that once became multipart answers or merged ranges.
    for (const spec of ['bytes=0-0,0-0,0-0', 'bytes=0-99,50-149', 'bytes=0-1,5-6']) {
      const r = await fetch(url, { headers: { Range: spec } })
      assert.equal(r.status, 200, spec)
      assert.equal((await r.arrayBuffer()).byteLength, fileSize, spec)
    }
    const { peak } = memoryMiB(service.pid)
    assert.ok(peak < 100, `peak memory ${peak.toFixed(1)} MiB`)
    // Generous: a flood built in memory held the clock for seconds.
    assert.ok(clockMs < 2000, `the clock took ${clockMs} ms`)
  })

  test('links out of media/ and releases/ are refused, also with %2f; a link that stays inside is served', async () => {
    for (const path of ['/media/linkdir/secret.mp4', '/media/linkdir%2fsecret.mp4', '/media/linkdir%2Fsecret.mp4',
      '/releases/linkdir/secret.mp4', '/releases/linkdir%2fsecret.mp4', '/media/hostile/link.mp4']) {
      const r = await fetch(service.baseUrl + path)
      const text = await r.text()
      assert.equal(r.status, 404, path)
      assert.ok(!text.includes('SECRET'), path)
    }
    const inside = await fetch(service.baseUrl + '/media/inner/big.mp4', { headers: { Range: 'bytes=0-3' } })
    assert.equal(inside.status, 206)
    assert.deepEqual([...Buffer.from(await inside.arrayBuffer())], [7, 7, 7, 7])
  })

  test("the parents' password: the 11th wrong one is throttled, then even the right one; refusals are logged without it", async () => {
    const page = service.baseUrl + '/admin/parent/families'
    const basic = (password) => ({ Authorization: 'Basic ' + Buffer.from('parent:' + password).toString('base64') })
    for (let i = 0; i < 10; i++) assert.equal((await fetch(page, { headers: basic('guess-' + i) })).status, 401, `guess ${i}`)
    const eleventh = await fetch(page, { headers: basic('guess-10') })
    assert.equal(eleventh.status, 429)
    assert.equal((await eleventh.json()).statusMessage, 'TOO_MANY_ATTEMPTS')
    assert.ok(Number(eleventh.headers.get('retry-after')) > 0)
    const right = await fetch(page, { headers: { Authorization: service.parentsAuth } })
    assert.equal(right.status, 429)
    assert.ok(!(await right.text()).includes('<form'))
    const log = service.output()
    assert.equal(log.match(/wrong parents' password from 127\.0\.0\.1/g)?.length, 10)
    assert.ok(!log.includes('guess-'))
  })
})

describe('family service connections and restarts', { skip }, () => {
  let work, settingsFile
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pavoli-fs-conn-'))
    settingsFile = join(work, 'deployment.env')
    writeSettingsFile(settingsFile, await freePort())
  })
  after(() => work && rmSync(work, { recursive: true, force: true }))

  test('a request captured before a restart is refused after it', async () => {
    const dataDir = join(work, 'restart')
    mkdirSync(dataDir)
    const first = await startFamilyService({ settingsFile, dataDir })
    const { token } = await first.login()
    const captured = first.sign()
    assert.equal((await first.api('/api/kids/family', { token, sign: false, headers: captured })).status, 200)
    await first.stop()
    const second = await startFamilyService({ settingsFile, dataDir })
    try {
      const replay = await second.api('/api/kids/family', { token, sign: false, headers: captured })
      assert.equal(replay.status, 403)
      assert.equal(replay.body.statusMessage, 'REPLAYED_NONCE')
      assert.equal((await second.api('/api/kids/family', { token })).status, 200)
    } finally {
      await second.stop()
    }
  })

  test('trickling and idle connections are closed; one address gets at most 64 connections, idle ones making room', async () => {
    const service = await startFamilyService({ settingsFile, args: ['--header-timeout', '2'] })
    const port = Number(new URL(service.baseUrl).port)
    const opened = []
    try {
      const trickler = rawConnection(port)
      const idle = rawConnection(port)
      opened.push(trickler, idle)
      await trickler.connected
      trickler.socket.write('GET /api/public/time HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ')
      const timer = setInterval(() => trickler.closed || trickler.socket.write('a'), 200)
      try {
        await until('the trickling connection to be closed', () => trickler.closed)
      } finally {
        clearInterval(timer)
      }
      await until('the idle connection to be closed', () => idle.closed)
      assert.equal(trickler.received, '')

      // 64 kept-open connections of one address, all answered and now idle: a new client of
      // the same address is still served (the oldest idle one makes room).
      const kept = Array.from({ length: 64 }, () => rawConnection(port))
      opened.push(...kept)
      await Promise.all(kept.map((c) => c.connected))
      for (const c of kept) c.socket.write('GET /api/public/time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
      await until('the kept connections to be answered', () => kept.every((c) => c.received.includes('"now"')))
      assert.equal((await fetch(service.baseUrl + '/api/public/time')).status, 200)
      await until('the oldest idle connection to make room', () => kept.some((c) => c.closed))
      for (const c of kept) c.socket.destroy()

      // 70 clients from one address, each sending a whole request at once: every one is
      // answered or closed unanswered, at least the 64 a busy address may hold answered.
      const many = Array.from({ length: 70 }, () => rawConnection(port))
      opened.push(...many)
      await Promise.all(many.map((c) => c.connected))
      for (const c of many) c.socket.write('GET /api/public/time HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
      await until('every connection to be answered or closed', () => many.every((c) => c.closed || c.received.includes('"now"')))
      const answered = many.filter((c) => c.received.includes('"now"')).length
      assert.ok(answered >= 60, `${answered} answered`)
      assert.equal(many.filter((c) => c.closed && c.received === '').length, 70 - answered)
      for (const c of many) c.socket.destroy()
      await until('the address to be served again', async () => {
        const again = Array.from({ length: 32 }, () => fetch(service.baseUrl + '/api/public/time').then((r) => r.ok, () => false))
        return (await Promise.all(again)).every(Boolean)
      })
    } finally {
      for (const c of opened) c.socket.destroy()
      await service.stop()
    }
  })
})
