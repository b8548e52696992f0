// Helpers for the bridge, HTTP and speech tests against the real shell.
import http from 'node:http'
import { chmodSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs'
import { join } from 'node:path'
import { fileURLToPath } from 'node:url'

// A loopback HTTP server; `handler(req, res)` answers. Every request is recorded
// with its headers and body.
export async function startServer(handler) {
  const requests = []
  const sockets = new Set()
  const server = http.createServer((req, res) => {
    const chunks = []
    req.on('data', (c) => chunks.push(c))
    req.on('end', () => {
      const record = { method: req.method, url: req.url, headers: req.headers, rawHeaders: req.rawHeaders, body: Buffer.concat(chunks) }
      requests.push(record)
      handler(req, res, record)
    })
  })
  server.on('connection', (s) => {
    sockets.add(s)
    s.on('close', () => sockets.delete(s))
  })
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve))
  const { port } = server.address()
  return {
    port,
    base: `http://127.0.0.1:${port}`,
    requests,
    close: () =>
      new Promise((resolve) => {
        for (const s of sockets) s.destroy()
        server.close(() => resolve())
      }),
  }
}

// Puts the page's shellFetch module (the real source) into the page as
// window.__shellFetchTest = { createShellFetch, shellFetch }.
export async function installShellFetch(shell) {
  const source = readFileSync(fileURLToPath(new URL('../src/api/shellFetch.js', import.meta.url)), 'utf8')
    .replace(/^import \{ invoke as bridgeInvoke \} from '\.\/bridge\.js'$/m, 'const bridgeInvoke = (c, a) => window.__SHELL_BRIDGE__.invoke(c, a)')
    .replace(/^export /gm, '')
  if (/^import /m.test(source)) throw new Error('shellFetch.js gained an import the test does not provide')
  await shell.eval(`(function () {\n${source}\nwindow.__shellFetchTest = { createShellFetch, shellFetch }\n})()`)
}

// How many resource handles the page's web view holds (test variant only).
export function resourceCount(shell) {
  return shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('test.resourceCount')`)
}

// Makes a recording script the desktop's default handler for `mimeTypes` in a
// scratch XDG profile (its data/ and config/ folders come before the system's).
// `arg` is the desktop-entry field code the script is given (%u for URLs, %f
// for files). Returns a function that lists what the handler has received.
export function recordingDesktopHandler(profileDir, { name, mimeTypes, arg }) {
  const log = join(profileDir, `${name}.log`)
  const script = join(profileDir, `${name}.sh`)
  writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${log}'\n`)
  chmodSync(script, 0o755)
  const entry = `pavoli-test-${name}.desktop`
  const apps = join(profileDir, 'data', 'applications')
  mkdirSync(apps, { recursive: true })
  writeFileSync(
    join(apps, entry),
    `[Desktop Entry]\nType=Application\nName=${name}\nExec=${script} ${arg}\nNoDisplay=true\nMimeType=${mimeTypes.join(';')};\n`,
  )
  mkdirSync(join(profileDir, 'config'), { recursive: true })
  writeFileSync(
    join(profileDir, 'config', 'mimeapps.list'),
    '[Default Applications]\n' + mimeTypes.map((t) => `${t}=${entry}\n`).join(''),
  )
  return () => (existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean) : [])
}

// ---- Bad input through the bridge (e2e/bridge-bad-input.test.mjs, bench/bridge/bad-input.mjs)

const VERSION_TEXT = '0.1.31'

export function rssKiB(pid) {
  const m = /VmRSS:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
  return m ? Number(m[1]) : 0
}

// The page keeps calling app.version every 100 ms and records the slowest
// answer, until stopProbe(). `pageHeld` is the longest time the page's own
// thread gave no turn to a 5 ms timer: the part of an answer's wait spent in
// the page rather than in the shell.
export const START_PROBE = `
  const b = window.__SHELL_BRIDGE__
  const probe = (window.__probe = { slowest: 0, count: 0, failures: [], running: true, pageHeld: 0 })
  ;(async () => {
    let last = performance.now()
    while (probe.running) {
      await new Promise((r) => setTimeout(r, 5))
      const now = performance.now()
      probe.pageHeld = Math.max(probe.pageHeld, now - last)
      last = now
    }
  })()
  // Stopped by the next document too: a navigation ends it.
  ;(async () => {
    while (probe.running) {
      const t = performance.now()
      try {
        const v = await b.invoke('app.version')
        if (v !== '${VERSION_TEXT}') probe.failures.push(String(v))
      } catch (e) {
        probe.failures.push(e.message)
      }
      probe.slowest = Math.max(probe.slowest, performance.now() - t)
      probe.count++
      await new Promise((r) => setTimeout(r, 100))
    }
  })()
  return true`
export const STOP_PROBE = `window.__probe.running = false; return window.__probe`

// The page's own transport details: the key the bridge sends (read off its
// first request), so that raw requests can be shaped by hand.
export const CAPTURE_KEY = `
  const real = window.fetch
  let key = null
  window.fetch = (url, init) => {
    if (String(url).startsWith('pavoli-ipc:') && init && init.headers) key = init.headers['Pavoli-Invoke-Key']
    return real(url, init)
  }
  await window.__SHELL_BRIDGE__.invoke('app.version')
  window.fetch = real
  window.__key = key
  return key`

// One raw call on the bridge scheme: [callback header, body text].
export const RAW_CALL = `
  window.__raw = async (command, body, headers) => {
    const r = await fetch('pavoli-ipc://localhost/' + encodeURIComponent(command), {
      method: 'POST', body, headers: { 'Pavoli-Callback': '11', 'Pavoli-Error': '22', ...headers } })
    return [r.headers.get('Pavoli-Callback'), await r.text()]
  }
  return true`

