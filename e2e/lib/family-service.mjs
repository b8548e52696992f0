// Starts the real family service (`$PAVOLI_BUILD_DIR/family-service`) for a test, with demo
// content in a scratch data folder, and talks to it like the page does.
// PAVOLI_BUILD_DIR names the build folder (default: build/).
//
//   import { startFamilyService, writeSettingsFile, freePort } from './lib/family-service.mjs'
//
//   const service = await startFamilyService()      // port and hosts of $PAVOLI_BUILD_DIR/deployment.env
//   service.baseUrl        // "http://127.0.0.1:PORT" (PAVOLI_SERVICE_BASE_URL without a trailing "/")
//   service.passcode       // the demo passcode it printed ("演示口令：<digits>")
//   service.settings       // the settings file as an object {PAVOLI_SIGNING_CONSTANT: ..., ...}
//   service.settingsFile, service.dataDir, service.pid, service.output()  // output(): stdout + stderr so far
//   service.parentsAuth    // "Basic ..." header value for the parents' page
//   service.sign({clientType, now, nonce})   // the four signature headers, signed with the settings' constant
//   await service.login()  // POST /api/kids/verify with the demo passcode -> {token, family}
//   await service.api(path, {method, body, token, headers, sign})   // -> {status, headers, body (parsed JSON or text)}
//   await service.stop()   // SIGTERM, waits for the exit, removes a scratch data folder
//
// startFamilyService options:
//   settingsFile  a deployment settings file (default: $PAVOLI_BUILD_DIR/deployment.env); the service listens
//                 on the port of its PAVOLI_SERVICE_BASE_URL, which is also what the page build baked in
//   dataDir       data folder to use and keep (default: a scratch folder removed by stop()); an empty
//                 one gets a copy of the demo data, so a second start with it shows what persisted
//   demo          pass --demo (default true)
//   args          extra arguments, e.g. ['--token-ttl', '3', '--upload-ttl', '3']
//   binary        another executable (default: $PAVOLI_BUILD_DIR/family-service)
//   wrapper       a command line the service runs under, e.g. ['prlimit', '--nofile=256:256', '--']
//   timeoutMs     start-up bound (default 180000; demo media are made once per build and then copied)
//
// writeSettingsFile(file, port) writes a fresh local settings file (scripts/make-deployment-env.sh) for
// a service of your own on a free port: `const port = await freePort()`.
//
// The demo media are generated once per family-service binary into
// $PAVOLI_BUILD_DIR/.family-service-demo-cache/ and each start copies them into its scratch folder,
// so starting a service takes about a second after the first time.
import { spawn, execFileSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, renameSync, rmSync, statSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..')

export function buildDir() {
  return resolve(root, process.env.PAVOLI_BUILD_DIR || 'build')
}

export function readSettings(file) {
  const settings = {}
  for (const line of readFileSync(file, 'utf8').split('\n')) {
    const m = /^([A-Z0-9_]+)=(.*)$/.exec(line.replace(/\r$/, ''))
    if (m) settings[m[1]] = m[2]
  }
  return settings
}

export function freePort() {
  return new Promise((res, rej) => {
    const s = createServer()
    s.once('error', rej)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => res(port))
    })
  })
}

export function writeSettingsFile(file, port) {
  mkdirSync(dirname(file), { recursive: true })
  execFileSync('bash', [join(root, 'scripts', 'make-deployment-env.sh'), file, String(port)])
  return readSettings(file)
}

export function signatureHeaders(constant, { clientType = 'linux', now = Date.now(), nonce } = {}) {
  const ts = String(now)
  const n = nonce ?? ts + Math.random().toString(36).slice(2, 10) + Math.random().toString(36).slice(2, 6)
  const sign = createHash('sha256').update(`${clientType}|${ts}|${n}|${constant}`).digest('hex')
  return { 'X-Client-Type': clientType, 'X-Timestamp': ts, 'X-Nonce': n, 'X-Sign': sign }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Runs the service until it has printed its passcode (or fails), then stops it: a data folder
// holding the demo media and records, to be copied by later starts.
async function demoTemplate(binary, settingsFile, timeoutMs) {
  const st = statSync(binary)
  const key = `${st.size}-${Math.floor(st.mtimeMs)}`
  const cacheRoot = join(buildDir(), '.family-service-demo-cache')
  const cached = join(cacheRoot, key)
  if (existsSync(join(cached, 'family.db'))) return cached
  mkdirSync(cacheRoot, { recursive: true })
  const work = mkdtempSync(join(cacheRoot, 'making-'))
  const port = await freePort()
  const service = await launch({ binary, settingsFile, dataDir: work, demo: true, args: [], timeoutMs, port })
  await service.stopProcess()
  try {
    renameSync(work, cached)
  } catch {
    rmSync(work, { recursive: true, force: true }) // another run made it first
  }
  // Data made by older binaries is of no further use.
  for (const name of readdirSync(cacheRoot)) {
    if (name !== key && !name.startsWith('making-')) rmSync(join(cacheRoot, name), { recursive: true, force: true })
  }
  return cached
}

async function launch({ binary, settingsFile, dataDir, demo, args, timeoutMs, port, wrapper = [] }) {
  const settings = readSettings(settingsFile)
  const base = (settings.PAVOLI_SERVICE_BASE_URL || '').replace(/\/+$/, '')
  const listenPort = port ?? new URL(base).port
  const argv = ['--settings', settingsFile, '--data', dataDir, '--listen', `127.0.0.1:${listenPort}`]
  if (demo) argv.push('--demo')
  argv.push(...args)
  const child = wrapper.length
    ? spawn(wrapper[0], [...wrapper.slice(1), binary, ...argv], { stdio: ['ignore', 'pipe', 'pipe'] })
    : spawn(binary, argv, { stdio: ['ignore', 'pipe', 'pipe'] })
  let out = ''
  child.stdout.setEncoding('utf8').on('data', (d) => (out += d))
  child.stderr.setEncoding('utf8').on('data', (d) => (out += d))
  let exited = null
  let stopping = false
  const exit = new Promise((r) =>
    child.once('exit', (code, signal) => {
      exited = { code, signal }
      // An unexpected end is worth seeing in the test log.
      if (!stopping && ready) process.stderr.write(`family-service ended unexpectedly (${code ?? signal}):\n${out}\n`)
      r(exited)
    }),
  )
  let ready = false

  const deadline = Date.now() + timeoutMs
  const url = `http://127.0.0.1:${listenPort}`
  for (;;) {
    if (exited) throw new Error(`family-service exited (${exited.code ?? exited.signal}) before it was ready:\n${out}`)
    if (Date.now() > deadline) {
      child.kill('SIGKILL')
      throw new Error(`family-service was not ready within ${timeoutMs} ms:\n${out}`)
    }
    if (/家长中心：/.test(out)) {
      try {
        const r = await fetch(`${url}/api/public/time`)
        if (r.ok) break
      } catch {}
    }
    await sleep(100)
  }
  ready = true
  const stopProcess = async () => {
    stopping = true
    if (!exited) {
      child.kill('SIGTERM')
      const timer = setTimeout(() => child.kill('SIGKILL'), 10000)
      await exit
      clearTimeout(timer)
    }
    return exited
  }
  return { child, settings, base, output: () => out, stopProcess, passcode: /演示口令：(\d+)/.exec(out)?.[1] ?? null }
}

export async function startFamilyService(options = {}) {
  const binary = options.binary ?? join(buildDir(), 'family-service')
  const settingsFile = resolve(options.settingsFile ?? join(buildDir(), 'deployment.env'))
  const demo = options.demo ?? true
  const timeoutMs = options.timeoutMs ?? 180000
  const scratch = !options.dataDir
  const dataDir = options.dataDir ?? mkdtempSync(join(tmpdir(), 'pavoli-family-data-'))
  if (demo && !existsSync(join(dataDir, 'family.db'))) {
    const template = await demoTemplate(binary, settingsFile, timeoutMs)
    cpSync(template, dataDir, { recursive: true })
  }
  let launched
  try {
    launched = await launch({ binary, settingsFile, dataDir, demo, args: options.args ?? [], timeoutMs, wrapper: options.wrapper })
  } catch (e) {
    if (scratch) rmSync(dataDir, { recursive: true, force: true })
    throw e
  }
  const { settings, base } = launched
  const constant = settings.PAVOLI_SIGNING_CONSTANT

  const service = {
    baseUrl: base,
    passcode: launched.passcode,
    settings,
    settingsFile,
    dataDir,
    pid: launched.child.pid,
    output: launched.output,
    parentsAuth: 'Basic ' + Buffer.from('parent:' + settings.PAVOLI_PARENT_PASSWORD).toString('base64'),
    sign: (opts) => signatureHeaders(constant, opts),
    async api(path, { method = 'GET', body, token, headers = {}, sign = true } = {}) {
      const h = { 'Content-Type': 'application/json', ...(sign ? signatureHeaders(constant) : {}), ...headers }
      if (token) h.Authorization = 'Bearer ' + token
      const r = await fetch(base + path, {
        method,
        headers: h,
        body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
      })
      const text = await r.text()
      let parsed = text
      try {
        parsed = JSON.parse(text)
      } catch {}
      return { status: r.status, headers: r.headers, body: parsed }
    },
    async login(passcode = launched.passcode) {
      const r = await service.api('/api/kids/verify', { method: 'POST', body: { passcode } })
      if (r.status !== 200) throw new Error(`login failed: ${r.status} ${JSON.stringify(r.body)}`)
      return r.body
    },
    async stop() {
      const result = await launched.stopProcess()
      if (scratch) rmSync(dataDir, { recursive: true, force: true })
      return result
    },
  }
  return service
}

// The parents' pages as a parent's browser uses them: basic auth, the form token
// read from the last page, and a fresh pairing code from "连接新设备".
//   const parents = parentsPages(() => service)
//   await parents.page('/admin/parent/devices')            -> { status, html }
//   await parents.page(path, { field: 'value' })           -> posts the form
//   await parents.pairingCode()                            -> '123456'
export function parentsPages(currentService) {
  let csrf
  async function page(path, form) {
    const service = currentService()
    const init = { headers: { Authorization: service.parentsAuth } }
    if (form) {
      init.method = 'POST'
      init.headers['Content-Type'] = 'application/x-www-form-urlencoded'
      init.body = new URLSearchParams({ csrf, ...form }).toString()
    }
    const r = await fetch(service.baseUrl + path, init)
    const html = await r.text()
    csrf = /name="csrf" value="([0-9a-f]+)"/.exec(html)?.[1] ?? csrf
    return { status: r.status, html }
  }
  async function pairingCode() {
    await page('/admin/parent/devices')
    const { html } = await page('/admin/parent/devices/code', {})
    return /id="code">(\d{6})</.exec(html)[1]
  }
  return { page, pairingCode }
}
