// process.exit and process.restart in the real shell. The driver starts the
// shell through a small wrapper that records the shell's exit status.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { chmodSync, existsSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, realpathSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir, childPids, isAlive, launchShell, pollUntil } from './lib/shell.mjs'
import { startServer } from './bridge-support.mjs'

function wrapper(dir) {
  const status = join(dir, 'status')
  const script = join(dir, 'shell-wrapper.sh')
  const real = realpathSync(join(buildDir(), 'pavoli-kids-test'))
  writeFileSync(script, `#!/bin/sh\n'${real}' "$@"\necho $? > '${status}'\n`)
  chmodSync(script, 0o755)
  return { script, real, status: () => (existsSync(status) ? readFileSync(status, 'utf8').trim() : null) }
}

// Processes running `exe`, other than `except`.
function instancesOf(exe, except) {
  const out = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === except) continue
    try {
      if (readlinkSync(`/proc/${name}/exe`) === exe && isAlive(Number(name))) out.push(Number(name))
    } catch {}
  }
  return out
}

// The call goes out after the driver has had its answer: the shell may end
// before it could send one.
const fireAndForget = (call) => `setTimeout(() => window.__SHELL_BRIDGE__.invoke(${call}), 200); return true`

test('process.exit ends the shell with the given status once the cookie file is written', async () => {
  const server = await startServer((req, res) => {
    if (req.url === '/set') res.writeHead(200, { 'set-cookie': 'bye=1; Max-Age=3600; Path=/' })
    else res.writeHead(200, { 'content-type': 'text/plain' })
    res.end(req.headers.cookie ?? '')
  })
  const dir = mkdtempSync(join(tmpdir(), 'pavoli-exit-'))
  const w = wrapper(dir)
  const shell = await launchShell({ profile: dir, binary: w.script })
  try {
    // The cookie arrives and the page exits at once: the jar must still reach the disk.
    await shell.eval(
      `const b = window.__SHELL_BRIDGE__
       const base = arguments[0]
       ;(async () => {
         const rid = await b.invoke('http.fetch', { clientConfig: { method: 'GET', url: base + '/set', headers: [], data: null } })
         const head = await b.invoke('http.send', { rid })
         b.invoke('process.exit', { code: 7 })
         b.invoke('http.cancelBody', { rid: head.rid })
       })()
       return true`,
      server.base,
    )
    await pollUntil(w.status, { timeoutMs: 30000, what: 'the shell to exit' })
    assert.equal(w.status(), '7')
  } finally {
    await shell.close()
  }
  const again = await launchShell({ profile: dir })
  try {
    const cookie = await again.evalAsync(
      `const b = window.__SHELL_BRIDGE__
       const rid = await b.invoke('http.fetch', { clientConfig: { method: 'GET', url: arguments[0] + '/echo', headers: [], data: null } })
       const head = await b.invoke('http.send', { rid })
       const c = new Uint8Array(await b.invoke('http.readBody', { rid: head.rid }))
       await b.invoke('http.cancelBody', { rid: head.rid })
       return new TextDecoder().decode(c.subarray(0, -1))`,
      server.base,
    )
    assert.equal(cookie, 'bye=1')
  } finally {
    await again.close()
    await server.close()
    rmSync(dir, { recursive: true, force: true })
  }
})

test('process.exit refuses a bad code and keeps running', async () => {
  const shell = await launchShell()
  try {
    const out = await shell.evalAsync(`
      const b = window.__SHELL_BRIDGE__
      return [await b.invoke('process.exit', {}).catch((e) => e.message),
              await b.invoke('process.exit', { code: 'seven' }).catch((e) => e.message)]`)
    assert.deepEqual(out, ['missing argument `code`', 'invalid argument `code`: expected an integer'])
    assert.ok(isAlive(shell.pid))
  } finally {
    await shell.close()
  }
})

test('process.restart starts the same executable with the same arguments and ends this one', async () => {
  const dir = mkdtempSync(join(tmpdir(), 'pavoli-restart-'))
  const w = wrapper(dir)
  const shell = await launchShell({ profile: dir, binary: w.script, args: ['--', '--close-when-loaded-not', 'x y'] })
  const oldShell = childPids(shell.pid)[0]
  let fresh = []
  try {
    assert.ok(oldShell)
    await shell.eval(fireAndForget(`'process.restart'`))
    await pollUntil(w.status, { timeoutMs: 30000, what: 'the old shell to end' })
    assert.equal(w.status(), '0')
    fresh = await pollUntil(() => {
      const found = instancesOf(w.real, oldShell)
      return found.length ? found : null
    }, { timeoutMs: 30000, what: 'the new instance' })
    const args = readFileSync(`/proc/${fresh[0]}/cmdline`, 'utf8').split('\0').filter(Boolean)
    assert.deepEqual(args.slice(1), ['--automation', '--', '--close-when-loaded-not', 'x y'])
  } finally {
    for (const pid of fresh.flatMap((p) => [p, ...childPids(p)])) {
      try {
        process.kill(pid, 'SIGKILL')
      } catch {}
    }
    await shell.close()
    rmSync(dir, { recursive: true, force: true })
  }
})
