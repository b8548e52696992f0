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
    .replace(/^import \{ invoke as bridgeInvoke \} from '\.\/bridge\.js'$/m, 'const bridgeInvoke = (c, a, o) => window.__SHELL_BRIDGE__.invoke(c, a, o)')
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
