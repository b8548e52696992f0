// The shell's HTTP service and the page's shellFetch, against a loopback server.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchShell, pollUntil, IDENTIFIER } from './lib/shell.mjs'
import { installShellFetch, resourceCount, startServer } from './bridge-support.mjs'

let server
let shell
let profileDir
let endlessClosedAt = 0
let stallClosedAt = 0

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

async function routes(req, res) {
  const url = new URL(req.url, 'http://x')
  switch (url.pathname) {
    case '/echo':
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end(JSON.stringify({ method: req.method, headers: req.headers }))
      return
    case '/bytes': {
      // `size` pseudo-random bytes, the same for the same size.
      const size = Number(url.searchParams.get('size'))
      const body = Buffer.alloc(size)
      let x = size + 1
      for (let i = 0; i < size; i++) {
        x = (x * 1103515245 + 12345) >>> 0
        body[i] = x >>> 24
      }
      const headers = { 'content-type': 'application/octet-stream' }
      if (url.searchParams.get('chunked') !== '1') headers['content-length'] = String(size)
      res.writeHead(200, headers)
      res.end(body)
      return
    }
    case '/latin':
      // Header bytes that are not UTF-8 (Latin-1 "é").
      res.writeHead(200, { 'content-type': 'text/plain', 'x-place': 'caf\u00e9' })
      res.end('ok')
      return
    case '/empty':
      res.writeHead(204)
      res.end()
      return
    case '/chunks': {
      const n = Number(url.searchParams.get('n'))
      res.writeHead(200, { 'content-type': 'text/plain' })
      for (let i = 0; i < n; i++) {
        res.write(`chunk-${i};`)
        await sleep(300)
      }
      res.end()
      return
    }
    case '/set-cookie':
      res.writeHead(200, { 'set-cookie': 'kid=bean; Max-Age=86400; Path=/', 'content-type': 'text/plain' })
      res.end('set')
      return
    case '/cut-small':
      // A declared length the shell reads with the head, and the connection lost before it.
      res.writeHead(200, { 'content-type': 'text/plain', 'content-length': '50000' })
      res.write('x'.repeat(1000))
      setTimeout(() => res.socket.destroy(), 200)
      return
    case '/cut':
      res.writeHead(200, { 'content-type': 'text/plain', 'content-length': '100000' })
      res.write('x'.repeat(1000))
      setTimeout(() => res.socket.destroy(), 200)
      return
    case '/slow':
      await sleep(Number(url.searchParams.get('ms') || 0))
      res.writeHead(200, { 'content-type': 'application/octet-stream' })
      res.end(Buffer.alloc(Number(url.searchParams.get('size') || 10), 7))
      return
    case '/drip': {
      res.writeHead(200, { 'content-type': 'application/octet-stream' })
      for (let i = 0; i < 20 && !res.destroyed; i++) {
        res.write(Buffer.alloc(1000, i))
        await sleep(50)
      }
      res.end()
      return
    }
    case '/endless': {
      res.writeHead(200, { 'content-type': 'application/octet-stream' })
      res.on('close', () => (endlessClosedAt = Date.now()))
      while (!res.destroyed) {
        res.write(Buffer.alloc(1000, 1))
        await sleep(100)
      }
      return
    }
    case '/stall':
      // One piece, then nothing until the client goes away.
      res.writeHead(200, { 'content-type': 'application/octet-stream' })
      res.on('close', () => (stallClosedAt = Date.now()))
      res.write(Buffer.alloc(1000, 1))
      return
    default:
      res.writeHead(404)
      res.end('not found')
  }
}

before(async () => {
  server = await startServer(routes)
  profileDir = mkdtempSync(join(tmpdir(), 'pavoli-http-'))
  shell = await launchShell({ profile: profileDir })
  await installShellFetch(shell)
})

after(async () => {
  await shell?.close()
  await server?.close()
  rmSync(profileDir, { recursive: true, force: true })
})

test('an empty POST arrives with Content-Length 0, the page origin and the service user agent', async () => {
  const seen = await shell.evalAsync(
    `const r = await window.__shellFetchTest.shellFetch(arguments[0] + '/echo', { method: 'POST' })
     return await r.json()`,
    server.base,
  )
  assert.equal(seen.method, 'POST')
  assert.equal(seen.headers['content-length'], '0')
  assert.equal(seen.headers.origin, 'pavoli://localhost')
  assert.equal(seen.headers['user-agent'], 'pavoli-kids-http/0.1.31')

  const own = await shell.evalAsync(
    `const r = await window.__shellFetchTest.shellFetch(arguments[0] + '/echo', {
       method: 'PUT', body: 'abc', headers: { 'User-Agent': 'KidsTest/2', 'X-Client-Type': 'kids', Range: 'bytes=0-5' } })
     return await r.json()`,
    server.base,
  )
  assert.equal(own.method, 'PUT')
  assert.equal(own.headers['content-length'], '3')
  assert.equal(own.headers['user-agent'], 'KidsTest/2')
  assert.equal(own.headers['x-client-type'], 'kids')
  assert.equal(own.headers['accept-encoding'], 'identity')
  assert.equal(own.headers.origin, 'pavoli://localhost')
})

test('a small body read with the head and a streamed one give the same bytes', async () => {
  // Sizes around the inline limit, with and without a Content-Length.
  const sizes = [0, 1, 4096, 65535, 65536, 65537, 300000]
  const out = await shell.evalAsync(
    `const digest = async (r) => Array.from(new Uint8Array(await crypto.subtle.digest('SHA-256', await r.arrayBuffer())))
       .map((b) => b.toString(16).padStart(2, '0')).join('')
     const rows = []
     for (const size of arguments[1]) for (const chunked of [0, 1]) {
       const url = arguments[0] + '/bytes?size=' + size + '&chunked=' + chunked
       const calls = []
       const counting = (c, a) => { calls.push(c); return window.__SHELL_BRIDGE__.invoke(c, a) }
       const inline = await window.__shellFetchTest.createShellFetch(counting)(url)
       const inlineDigest = await digest(inline)
       const streamed = await window.__shellFetchTest.createShellFetch(window.__SHELL_BRIDGE__.invoke, { inlineBody: 0 })(url)
       rows.push({ size, chunked, inline: inlineDigest, streamed: await digest(streamed), reads: calls.filter((c) => c === 'http.readBody').length })
     }
     return rows`,
    server.base,
    sizes,
  )
  const { createHash } = await import('node:crypto')
  for (const row of out) {
    const expected = createHash('sha256')
      .update(Buffer.from(await (await fetch(`${server.base}/bytes?size=${row.size}`)).arrayBuffer()))
      .digest('hex')
    assert.equal(row.inline, expected, `inline ${row.size} ${row.chunked}`)
    assert.equal(row.streamed, expected, `streamed ${row.size} ${row.chunked}`)
    // A declared length up to 64 KiB comes with the head: no http.readBody at all.
    if (row.size <= 65536 && !row.chunked) assert.equal(row.reads, 0, `reads for ${row.size}`)
    else assert.ok(row.reads >= 1, `reads for ${row.size} ${row.chunked}`)
  }
  await pollUntil(async () => (await resourceCount(shell)) === 0, { timeoutMs: 10000, what: "an empty resource table" })
})

test('a header that is not UTF-8 still gives a response', async () => {
  const out = await shell.evalAsync(
    `const r = await window.__shellFetchTest.shellFetch(arguments[0] + '/latin')
     return { status: r.status, place: r.headers.get('x-place'), body: await r.text() }`,
    server.base,
  )
  assert.equal(out.status, 200)
  assert.equal(out.body, 'ok')
  // The HTTP library hands such bytes on as replacement characters, which a
  // header object cannot hold: the header may be left out, the response is not.
  assert.ok(out.place === null || out.place.startsWith('caf'), out.place)
})

test('204 resolves with a null body and no readBody call', async () => {
  const out = await shell.evalAsync(
    `const calls = []
     const counting = (c, a) => { calls.push(c); return window.__SHELL_BRIDGE__.invoke(c, a) }
     const r = await window.__shellFetchTest.createShellFetch(counting)(arguments[0] + '/empty')
     await new Promise((res) => setTimeout(res, 100))
     return { status: r.status, body: r.body, calls }`,
    server.base,
  )
  assert.equal(out.status, 204)
  assert.equal(out.body, null)
  assert.ok(!out.calls.includes('http.readBody'), out.calls.join())
})

test('a body sent in N chunks gives N reads with flag 0 and one with flag 1', async () => {
  const n = 4
  const reads = await shell.evalAsync(
    `const b = window.__SHELL_BRIDGE__
     const rid = await b.invoke('http.fetch', { clientConfig: { method: 'GET', url: arguments[0] + '/chunks?n=' + arguments[1], headers: [], data: null } })
     const head = await b.invoke('http.send', { rid })
     const reads = []
     for (;;) {
       const chunk = new Uint8Array(await b.invoke('http.readBody', { rid: head.rid }))
       const flag = chunk[chunk.length - 1]
       reads.push([new TextDecoder().decode(chunk.subarray(0, -1)), flag])
       if (flag === 1) break
     }
     return reads`,
    server.base,
    n,
  )
  assert.deepEqual(reads, [
    ['chunk-0;', 0],
    ['chunk-1;', 0],
    ['chunk-2;', 0],
    ['chunk-3;', 0],
    ['', 1],
  ])
})

test('numbered reads picked up out of order are served in order; a release turns away the waiting ones', async () => {
  const out = await shell.evalAsync(
    `const b = window.__SHELL_BRIDGE__
     const open = async (path) => {
       const rid = await b.invoke('http.fetch', { clientConfig: { method: 'GET', url: arguments[0] + path, headers: [], data: null } })
       return (await b.invoke('http.send', { rid })).rid
     }
     const settled = []
     const read = (rid, seq) => b.invoke('http.readBody', { rid, seq }).then(
       (v) => { settled.push(seq); return Array.from(new Uint8Array(v)) },
       (e) => { settled.push(seq); return 'error: ' + e.message })

     // The drip sends 20 pieces of 1000 bytes, piece i filled with the value i.
     const drip = await open('/drip')
     const later = [read(drip, 2), read(drip, 1)]
     await new Promise((r) => setTimeout(r, 150))
     // Reads 1 and 2 wait for read 0: none is answered before it is asked.
     const earlyAnswers = settled.splice(0)
     const first = read(drip, 0)
     const chunks = [await first, ...(await Promise.all(later)).reverse()]
     const repeated = await read(drip, 1)
     await b.invoke('http.cancelBody', { rid: drip })

     // A read blocked on the network, and the reads waiting behind it, are
     // turned away when the body is released.
     const stall = await open('/stall')
     await read(stall, 0)
     const waiting = [read(stall, 3), read(stall, 2), read(stall, 1)]
     await new Promise((r) => setTimeout(r, 100))
     await b.invoke('http.cancelBody', { rid: stall })
     return { earlyAnswers, chunks, repeated, waiting: await Promise.all(waiting) }`,
    server.base,
  )
  // The engine settles the page's promises in whatever order their answers
  // are read; what the shell guarantees is the serving order: nothing for
  // reads 1 and 2 before read 0 came, and read k's bytes all before read
  // k+1's.
  assert.deepEqual(out.earlyAnswers, [])
  assert.ok(out.chunks.every(Array.isArray), `a read failed: ${out.chunks.find((c) => !Array.isArray(c))}`)
  const bytes = out.chunks.flatMap((c) => c.slice(0, -1))
  assert.ok(bytes.length >= 3, `read ${bytes.length} bytes`)
  assert.ok(bytes.every((v, i) => i === 0 || v >= bytes[i - 1]), 'bytes out of order')
  assert.equal(bytes[0], 0, 'the first read starts at the first piece')
  assert.match(String(out.repeated), /out of order/)
  for (const result of out.waiting) assert.match(String(result), /^error: /)
  await pollUntil(async () => (await resourceCount(shell)) === 0, { timeoutMs: 10000, what: 'an empty resource table' })
  await pollUntil(() => stallClosedAt > 0, { timeoutMs: 10000, what: 'the server to see the connection closed' })
})

test('the scope refusal message, other schemes and bad headers', async () => {
  const out = await shell.evalAsync(
    `const b = window.__SHELL_BRIDGE__
     const settle = (p) => p.then((v) => 'resolved ' + v, (e) => e.message)
     const fetchOf = (url, headers = []) => settle(b.invoke('http.fetch', { clientConfig: { method: 'GET', url, headers, data: null } }))
     return {
       scope: await fetchOf('http:127.0.0.1/no-slashes'),
       ftp: await fetchOf('ftp://127.0.0.1/x'),
       file: await fetchOf('file:///etc/passwd'),
       crlf: await fetchOf(arguments[0] + '/echo', [['X-Evil', 'a\\r\\nInjected: 1']]),
       method: await settle(b.invoke('http.fetch', { clientConfig: { method: 'GE T', url: arguments[0], headers: [], data: null } })),
     }`,
    server.base,
  )
  assert.equal(out.scope, 'url not allowed on the configured scope: http:127.0.0.1/no-slashes')
  assert.equal(out.ftp, 'unsupported URL scheme: ftp')
  assert.equal(out.file, 'unsupported URL scheme: file')
  assert.equal(out.crlf, 'invalid value for header X-Evil')
  assert.equal(out.method, 'invalid method: GE T')
  assert.ok(!server.requests.some((r) => r.headers.injected), 'nothing with the injected header reached the server')
})

test('data: URLs are served without the network', async () => {
  const out = await shell.evalAsync(`
    const r = await window.__shellFetchTest.shellFetch('data:application/json;base64,eyJhIjoxfQ==')
    return { status: r.status, type: r.headers.get('content-type'), body: await r.json() }`)
  assert.deepEqual(out, { status: 200, type: 'application/json', body: { a: 1 } })
  // A media type that decodes to bytes that are not UTF-8 does not break the answer.
  const odd = await shell.evalAsync(`
    const r = await window.__shellFetchTest.shellFetch('data:%FF;base64,eA==')
    return [r.status, await r.text()]`)
  assert.deepEqual(odd, [200, 'x'])
})

test('a cookie set by one response is sent on the next, and after a restart', async () => {
  const first = await shell.evalAsync(
    `const f = window.__shellFetchTest.shellFetch
     await (await f(arguments[0] + '/set-cookie')).text()
     return (await (await f(arguments[0] + '/echo')).json()).headers.cookie`,
    server.base,
  )
  assert.equal(first, 'kid=bean')
  // The jar's file is written in the background.
  const jar = join(profileDir, 'cache', IDENTIFIER, '.cookies')
  await pollUntil(() => readFileSync(jar, 'utf8').includes('bean'), { timeoutMs: 10000, what: 'the cookie file' })

  await shell.closeWindow()
  await shell.close()
  shell = await launchShell({ profile: profileDir })
  await installShellFetch(shell)
  const again = await shell.evalAsync(
    `return (await (await window.__shellFetchTest.shellFetch(arguments[0] + '/echo')).json()).headers.cookie`,
    server.base,
  )
  assert.equal(again, 'kid=bean')
})

test('a server that closes mid-body errors the stream and releases the body', async () => {
  for (const path of ['/cut', '/cut-small']) {
    const out = await shell.evalAsync(
      `try {
         const r = await window.__shellFetchTest.shellFetch(arguments[0] + arguments[1])
         await r.arrayBuffer()
         return 'read to the end'
       } catch (e) { return 'error: ' + e.message }`,
      server.base,
      path,
    )
    assert.match(out, /^error: /, path)
  }
  await pollUntil(async () => (await resourceCount(shell)) === 0, { timeoutMs: 10000, what: 'an empty resource table' })
})

test('1000 requests, 100 at a time, with cancels and aborted bodies, leave no handle behind', async () => {
  const summary = await shell.evalAsync(
    `const f = window.__shellFetchTest.shellFetch
     const base = arguments[0]
     const counts = { read: 0, cancelled: 0, abortedBody: 0, streamCancelled: 0, other: 0 }
     async function one(i) {
       const controller = new AbortController()
       const kind = i % 4
       try {
         if (kind === 0) {
           const r = await f(base + '/slow?size=2000&ms=' + (i % 7), { signal: controller.signal })
           if ((await r.arrayBuffer()).byteLength === 2000) counts.read++
         } else if (kind === 1) {
           setTimeout(() => controller.abort(), i % 5)
           const r = await f(base + '/slow?size=10&ms=40', { signal: controller.signal })
           await r.arrayBuffer()
           counts.other++
         } else if (kind === 2) {
           const r = await f(base + '/drip', { signal: controller.signal })
           const reader = r.body.getReader()
           await reader.read()
           controller.abort()
           await reader.read()
           counts.other++
         } else {
           const r = await f(base + '/drip')
           const reader = r.body.getReader()
           await reader.read()
           await reader.cancel()
           counts.streamCancelled++
         }
       } catch (e) {
         if (e.message !== 'Request cancelled') throw e
         if (kind === 1) counts.cancelled++
         else counts.abortedBody++
       }
     }
     let next = 0
     async function lane() { while (next < 1000) await one(next++) }
     await Promise.all(Array.from({ length: 100 }, lane))
     return counts`,
    server.base,
  )
  assert.equal(summary.read, 250)
  assert.equal(summary.abortedBody, 250)
  assert.equal(summary.streamCancelled, 250)
  assert.equal(summary.cancelled + summary.other, 250)
  await pollUntil(async () => (await resourceCount(shell)) === 0, { timeoutMs: 20000, what: 'an empty resource table' })
})

test('a reload releases the handles of the page before it: a body still streaming is dropped', async () => {
  await shell.evalAsync(
    `const r = await window.__shellFetchTest.shellFetch(arguments[0] + '/endless')
     window.__endless = r.body.getReader()
     await window.__endless.read()`,
    server.base,
  )
  assert.equal(endlessClosedAt, 0)
  await shell.eval(`location.reload()`)
  await pollUntil(() => endlessClosedAt > 0, { timeoutMs: 20000, what: 'the server to see the connection closed' })
  await shell.waitFor(`return !!window.__SHELL_BRIDGE__ && document.readyState === 'complete'`)
  assert.equal(await resourceCount(shell), 0)
})
