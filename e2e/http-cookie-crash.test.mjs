// Killing the shell while it writes its cookie file leaves a readable file.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchShell, pollUntil, IDENTIFIER } from './lib/shell.mjs'
import { startServer } from './bridge-support.mjs'

test('SIGKILL during cookie writes never leaves a torn cookie file', async () => {
  let counter = 0
  const server = await startServer((req, res) => {
    const url = new URL(req.url, 'http://x')
    if (url.pathname === '/echo') {
      res.writeHead(200, { 'content-type': 'text/plain' })
      res.end(req.headers.cookie ?? '')
      return
    }
    // Every answer changes the jar: one of 20 cookies gets a new long value
    // (the Cookie header of later requests stays under the server's header limit).
    counter += 1
    res.writeHead(200, { 'set-cookie': `c${counter % 20}=${'v'.repeat(400)}${counter}; Max-Age=86400; Path=/` })
    res.end('ok')
  })
  const profileDir = mkdtempSync(join(tmpdir(), 'pavoli-jar-'))
  const jar = join(profileDir, 'cache', IDENTIFIER, '.cookies')
  try {
    for (let round = 0; round < 3; round++) {
      const shell = await launchShell({ profile: profileDir })
      try {
        // A steady stream of cookie changes, not awaited by the test.
        await shell.eval(
          `const base = arguments[0]
           window.__storm = true
           for (let lane = 0; lane < 8; lane++) (async () => {
             while (window.__storm) {
               const b = window.__SHELL_BRIDGE__
               try {
                 const rid = await b.invoke('http.fetch', { clientConfig: { method: 'GET', url: base + '/set', headers: [], data: null } })
                 const head = await b.invoke('http.send', { rid })
                 await b.invoke('http.cancelBody', { rid: head.rid })
               } catch {}
             }
           })()`,
          server.base,
        )
        const before = counter
        await pollUntil(() => counter > before + 200, { timeoutMs: 30000, what: 'cookie traffic' })
        process.kill(shell.pid, 'SIGKILL')
        await pollUntil(() => !existsSync(`/proc/${shell.pid}`) || readFileSync(`/proc/${shell.pid}/stat`, 'utf8').includes(') Z'), {
          timeoutMs: 10000,
          what: 'the shell to die',
        })
      } finally {
        await shell.close()
      }
      // Whatever moment the kill hit, the file is complete.
      const text = readFileSync(jar, 'utf8')
      const cookies = JSON.parse(text)
      assert.ok(Array.isArray(cookies))
      assert.ok(cookies.every((c) => typeof c.name === 'string' && c.value.startsWith('v'.repeat(400))))
      if (round > 0) assert.ok(cookies.length > 0, 'cookies from before survive')
    }
    // A later run loads it.
    const shell = await launchShell({ profile: profileDir })
    try {
      const sent = await shell.evalAsync(
        `const b = window.__SHELL_BRIDGE__
         const rid = await b.invoke('http.fetch', { clientConfig: { method: 'GET', url: arguments[0] + '/echo', headers: [], data: null } })
         const head = await b.invoke('http.send', { rid })
         let text = ''
         for (;;) {
           const c = new Uint8Array(await b.invoke('http.readBody', { rid: head.rid }))
           text += new TextDecoder().decode(c.subarray(0, -1))
           if (c[c.length - 1] === 1) return text
         }`,
        server.base,
      )
      assert.match(sent, /c\d+=v{400}\d+/)
    } finally {
      await shell.close()
    }
    // At most the temporary file of each killed write is left behind.
    const leftovers = readdirSync(join(profileDir, 'cache', IDENTIFIER)).filter((f) => f.startsWith('.cookies.'))
    assert.ok(leftovers.length <= 3, leftovers.join())
  } finally {
    await server.close()
    rmSync(profileDir, { recursive: true, force: true })
  }
})
