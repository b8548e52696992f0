// The family service against an attacker and a flaky network: range floods, links out of the
// served folders, password guessing, nonce floods, replays across a restart, slow and idle
// connections, and the scratch files an interrupted upload leaves behind. Real process, loopback.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, truncateSync, writeFileSync } from 'node:fs'
import { execFileSync, spawnSync } from 'node:child_process'
import { createHash, randomBytes } from 'node:crypto'
import { connect } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir, freePort, startFamilyService, writeSettingsFile } from './lib/family-service.mjs'

const skip = existsSync(join(buildDir(), 'family-service')) ? false : 'needs PAVOLI_BUILD_DIR with family-service'
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
// Running a service as process 1 of a PID namespace of its own needs the right to make one.
const noPidNamespace = spawnSync('unshare', ['--pid', '--fork', '--kill-child', 'true']).status === 0
  ? false : 'cannot make a PID namespace here'

// Resident and peak resident memory of a process, in MiB.
function memoryMiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8')
  const kb = (name) => Number(new RegExp(`^${name}:\\s+(\\d+) kB`, 'm').exec(status)[1])
  return { rss: kb('VmRSS') / 1024, peak: kb('VmHWM') / 1024 }
}

// A raw connection that records what it received and when it was closed.
function rawConnection(port, localAddress) {
  const socket = connect({ port, host: '127.0.0.1', localAddress })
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
    // At the far edge of the window (a few seconds ahead of the clock), where a kept nonce
    // would live longest; pipelined on a few raw connections, as a flood would come.
    const edge = () => service.sign({ now: Date.now() + 4000 })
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

  test('1,100 idle connections from 17 addresses under a low open-file limit leave the service answering', async () => {
    // The limit stands for what a flood meets at any limit: accepting fails for want of descriptors.
    const service = await startFamilyService({
      settingsFile, args: ['--header-timeout', '600'], wrapper: ['prlimit', '--nofile=256:256', '--'],
    })
    const port = Number(new URL(service.baseUrl).port)
    const idle = []
    try {
      for (let i = 0; idle.length < 1100; i++) idle.push(rawConnection(port, `127.0.0.${2 + (i % 17)}`))
      await Promise.all(idle.map((c) => c.connected))
      await until('a normal request to be answered', async () => {
        try {
          return (await fetch(service.baseUrl + '/api/public/time', { signal: AbortSignal.timeout(3000) })).ok
        } catch {
          return false
        }
      }, { timeoutMs: 60000, stepMs: 200 })
      // And the next ones, while the flood still holds what it was left.
      for (let i = 0; i < 3; i++) assert.equal((await service.api('/api/public/time', { sign: false })).status, 200)
      assert.ok(idle.some((c) => c.closed), 'idle connections made room')
    } finally {
      for (const c of idle) c.socket.destroy()
      await service.stop()
    }
  })

  test('a reader that takes nothing of an answer for the send timeout is closed', async () => {
    const service = await startFamilyService({ settingsFile, args: ['--send-timeout', '2'] })
    const port = Number(new URL(service.baseUrl).port)
    const size = 512 * 1024 * 1024 // sparse: far more than the socket buffers hold
    const file = join(service.dataDir, 'media', 'slow.mp4')
    writeFileSync(file, '')
    truncateSync(file, size)
    const descriptors = () => readdirSync(`/proc/${service.pid}/fd`).length
    const before = descriptors()
    const socket = connect(port, '127.0.0.1')
    let received = 0
    const ended = new Promise((r) => socket.on('close', r))
    socket.on('error', () => {})
    try {
      await new Promise((r) => socket.once('connect', r))
      socket.on('data', (d) => (received += d.length))
      socket.write('GET /media/slow.mp4 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n')
      await until('the answer to begin', () => received > 0)
      socket.pause() // reads nothing more, as a slow reader that holds the connection
      await until('the service to let go of the connection', () => descriptors() <= before, { timeoutMs: 60000, stepMs: 100 })
      socket.resume()
      await ended
      assert.ok(received < size, `${received} of ${size} bytes`)
      assert.equal((await service.api('/api/public/time', { sign: false })).status, 200)
    } finally {
      socket.destroy()
      await service.stop()
    }
  })

  test("one token's nonce flood leaves its family's other tokens and other families answered, logins included", async () => {
    // 6,400 nonces in all: a family may hold 100, a token 25.
    const service = await startFamilyService({ settingsFile, args: ['--nonce-memory', '6400'] })
    try {
      const hash = (t) => createHash('sha256').update(t).digest('hex')
      const flooder = randomBytes(32).toString('hex')
      const sibling = randomBytes(32).toString('hex')
      const later = Date.now() + 3600000
      execFileSync('sqlite3', ['-cmd', '.timeout 10000', join(service.dataDir, 'family.db'),
        "INSERT INTO families (nickname, passcode_hash) VALUES ('flood', 'none');" +
        `INSERT INTO tokens VALUES ('${hash(flooder)}', last_insert_rowid(), ${later});` +
        `INSERT INTO tokens SELECT '${hash(sibling)}', family_id, expires_at FROM tokens WHERE token_hash = '${hash(flooder)}';`])
      const { token } = await service.login()
      const ahead = () => service.sign({ now: Date.now() + 4000 })
      const statuses = []
      for (let round = 0; round < 10; round++) {
        const batch = Array.from({ length: 20 }, () =>
          service.api('/api/kids/family', { token: flooder, sign: false, headers: ahead() }))
        statuses.push(...(await Promise.all(batch)).map((r) => r.status))
      }
      assert.equal(statuses.filter((s) => s === 200).length, 25)
      assert.equal(statuses.filter((s) => s === 503).length, 175)
      const busy = await service.api('/api/kids/family', { token: flooder })
      assert.equal(busy.body.statusMessage, 'BUSY')
      assert.equal((await service.api('/api/kids/family', { token: sibling })).status, 200)
      assert.equal((await service.api('/api/kids/family', { token })).status, 200)
      assert.equal((await service.api('/api/kids/collections', { token })).status, 200)
      assert.ok((await service.login()).token)
      // A timestamp far ahead of the clock, which would keep its nonce longest, is refused.
      const far = await service.api('/api/kids/family', { token, sign: false, headers: service.sign({ now: Date.now() + 295000 }) })
      assert.equal(far.status, 403)
      assert.equal(far.body.statusMessage, 'REQUEST_EXPIRED')
    } finally {
      await service.stop()
    }
  })

  test('bodies are refused on their headers: a throttled address uploads nothing, a large body gets 413 at once, memory stays flat', async () => {
    const service = await startFamilyService({ settingsFile })
    const port = Number(new URL(service.baseUrl).port)
    const opened = []
    const raw = (head, localAddress) => {
      const c = rawConnection(port, localAddress)
      opened.push(c)
      c.connected.then(() => c.socket.write(head))
      return c
    }
    const answered = (c) => until('an answer', () => /^HTTP\/1\.1 \d{3}/.test(c.received) || c.closed).then(() => c.received.slice(0, 12))
    const stagingFiles = () => {
      const staging = join(service.dataDir, 'staging')
      return existsSync(staging) ? readdirSync(staging, { recursive: true }).filter((n) => !n.endsWith('.lease')) : []
    }
    try {
      const { items } = (await service.api('/api/kids/collections', { token: (await service.login()).token })).body
      const uploadPath = `/admin/parent/collections/${items[0].id}/episodes`
      const upload = (auth, length) => `POST ${uploadPath} HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\n` +
        (auth ? `Authorization: ${auth}\r\n` : '') +
        `Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: ${length}\r\n\r\n--XyZ\r\n`
      // An address that guessed the password 10 times is throttled; its upload without any
      // password is answered 429 before a byte of the body is taken, and nothing is written.
      const guesser = '127.0.0.9'
      for (let i = 0; i < 10; i++) {
        const c = raw(`GET /admin/parent/families HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n` +
          `Authorization: Basic ${Buffer.from('parent:guess' + i).toString('base64')}\r\n\r\n`, guesser)
        assert.equal(await answered(c), 'HTTP/1.1 401')
      }
      const throttled = raw(upload(null, 1 << 30), guesser)
      assert.equal(await answered(throttled), 'HTTP/1.1 429')
      throttled.socket.write(Buffer.alloc(1 << 20, 120))
      await throttled.ended
      assert.deepEqual(stagingFiles(), [])
      // Over the limit by the declared size: 413 before the body, for an upload and for a form.
      assert.equal(await answered(raw(upload(service.parentsAuth, 64 * 2 ** 30))), 'HTTP/1.1 413')
      const before = memoryMiB(service.pid).rss
      const put = raw(`PUT /admin/parent/families HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${service.parentsAuth}\r\n` +
        `Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ${2 ** 30}\r\n\r\n`)
      assert.equal(await answered(put), 'HTTP/1.1 413')
      // A gibibyte in chunks, with no size declared: cut off at the limit.
      const chunked = raw(`POST /admin/parent/families/1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: ${service.parentsAuth}\r\n` +
        `Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: chunked\r\n\r\n`)
      await chunked.connected
      const piece = Buffer.concat([Buffer.from('100000\r\n'), Buffer.alloc(0x100000, 97), Buffer.from('\r\n')])
      for (let sent = 0; sent < 1024 && !chunked.closed && !chunked.received; sent++) {
        if (!chunked.socket.write(piece)) await Promise.race([new Promise((r) => chunked.socket.once('drain', r)), chunked.ended])
      }
      assert.equal(await answered(chunked), 'HTTP/1.1 413')
      const grown = memoryMiB(service.pid).rss - before
      assert.ok(grown < 32, `memory grew by ${grown.toFixed(1)} MiB`)
      assert.deepEqual(stagingFiles(), [])
      assert.equal((await service.api('/api/public/time', { sign: false })).status, 200)
    } finally {
      for (const c of opened) c.socket.destroy()
      await service.stop()
    }
  })

  test("a crash's staging is swept by the next service, also as process 1; a live service's staging is kept", { skip: noPidNamespace }, async () => {
    const dataDir = join(work, 'staging-data')
    const asInit = ['unshare', '--pid', '--fork', '--kill-child', '--']
    const otherSettings = join(work, 'other.env')
    writeSettingsFile(otherSettings, await freePort())
    const stagingDirs = () => {
      const staging = join(dataDir, 'staging')
      return existsSync(staging) ? readdirSync(staging).filter((n) => !n.endsWith('.lease') && !n.startsWith('.')) : []
    }
    // An upload left half sent holds a staging folder of its service.
    const startUpload = async (service) => {
      const port = Number(new URL(service.baseUrl).port)
      const { items } = (await service.api('/api/kids/collections', { token: (await service.login()).token })).body
      const c = rawConnection(port)
      await c.connected
      c.socket.write(`POST /admin/parent/collections/${items[0].id}/episodes HTTP/1.1\r\nHost: 127.0.0.1\r\n` +
        `Authorization: ${service.parentsAuth}\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n` +
        `Content-Length: 10000000\r\n\r\n--XyZ\r\n` + 'x'.repeat(65536))
      return c
    }
    // The service itself, process 1 inside (unshare passes no signal on to it).
    const inner = (service) => Number(readFileSync(`/proc/${service.pid}/task/${service.pid}/children`, 'utf8').trim())
    const first = await startFamilyService({ settingsFile, dataDir, wrapper: asInit })
    const held = await startUpload(first)
    await until('the upload to be staged', () => stagingDirs().length === 1)
    const crashed = stagingDirs()[0]
    // Killed with its namespace's parent.
    const crashedPid = inner(first)
    process.kill(first.pid, 'SIGKILL')
    await until('the crashed service to be gone', () => !existsSync(`/proc/${crashedPid}`))
    await first.stop()
    held.socket.destroy()
    assert.deepEqual(stagingDirs(), [crashed])

    const second = await startFamilyService({ settingsFile, dataDir, wrapper: asInit })
    const other = []
    try {
      assert.deepEqual(stagingDirs(), [])
      const live = await startUpload(second)
      other.push(live)
      await until('the upload to be staged', () => stagingDirs().length === 1)
      const kept = stagingDirs()[0]
      // Another service on the same data, starting meanwhile, sweeps but leaves it alone.
      const third = await startFamilyService({ settingsFile: otherSettings, dataDir })
      await third.stop()
      assert.deepEqual(stagingDirs(), [kept])
    } finally {
      for (const c of other) c.socket.destroy()
      process.kill(inner(second), 'SIGTERM')
      await second.stop()
    }
  })

  test("the parents' forms: a post from another site is refused; a form token holds in another instance of the service", async () => {
    const dataDir = join(work, 'forms-data')
    const first = await startFamilyService({ settingsFile, dataDir })
    const page = first.baseUrl + '/admin/parent/families'
    const html = await (await fetch(page, { headers: { Authorization: first.parentsAuth } })).text()
    const csrf = /name="csrf" value="([0-9a-f]+)"/.exec(html)[1]
    const familyId = /action="\/admin\/parent\/families\/(\d+)"/.exec(html)[1]
    await first.stop()
    const second = await startFamilyService({ settingsFile, dataDir })
    try {
      const post = (nickname, headers) => fetch(`${page}/${familyId}`, {
        method: 'POST', redirect: 'manual',
        headers: { Authorization: second.parentsAuth, 'Content-Type': 'application/x-www-form-urlencoded', ...headers },
        body: new URLSearchParams({
          csrf, nickname, dailyPlayMinutes: '30', screenDistanceEnabled: 'on', screenDistanceApp: '25',
          screenDistancePad: '35', screenDistancePc: '60', snapshotMaxPerEvent: '2',
        }).toString(),
      })
      const nicknames = async () => await (await fetch(page, { headers: { Authorization: second.parentsAuth } })).text()
      for (const headers of [{ Origin: 'https://evil.example' }, { Origin: 'null' }, { Referer: 'https://evil.example/page' },
        { Origin: 'http://127.0.0.1:1' }]) {
        const r = await post('跨站来的', headers)
        assert.equal(r.status, 403, JSON.stringify(headers))
      }
      assert.ok(!(await nicknames()).includes('跨站来的'))
      // The page's own form, its token made by the instance before: accepted.
      const own = await post('自己家', { Origin: second.baseUrl })
      assert.equal(own.status, 303)
      assert.ok((await nicknames()).includes('自己家'))
    } finally {
      await second.stop()
    }
  })
})
