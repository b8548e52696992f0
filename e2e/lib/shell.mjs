// Drives the real shell (`pavoli-kids-test --automation`) in a real window
// through Debian's WebKitWebDriver. Run the tests under Xvfb:
//   xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node --test --test-concurrency=1 e2e/
// PAVOLI_BUILD_DIR names the build folder (default: build/).
//
//   import { launchShell, runShell, PAGE_ORIGIN } from './lib/shell.mjs'
//
//   const shell = await launchShell()          // opens the window, waits until the page has rendered
//   await shell.eval('return 1 + 1')           // 2 (a returned promise is awaited too)
//   await shell.eval('return arguments[0] * 2', 21)
//   await shell.evalAsync('const r = await fetch("/"); return r.status')   // body of an async function
//   await shell.waitFor('return !!document.querySelector(".login-page")')  // polls until truthy
//   await shell.navigate(PAGE_ORIGIN + '/index.html#/login'); await shell.url()
//   await shell.screenshot()                   // PNG Buffer of the view
//   await shell.windowRect()                   // {x, y, width, height}
//   await shell.setWindowRect({ width: 800, height: 700 })
//   shell.callTimeoutMs = 8000                 // bound of each WebDriver call (default 120 s)
//   shell.pid                                  // process id of the shell itself
//   shell.output()                             // what the shell (and the driver) wrote to standard error
//   shell.profile                              // {home, dataHome, cacheHome, configHome}
//   await shell.closeWindow()                  // as the user closing it; resolves when the shell process has ended
//   await shell.close()                        // ends the session and the driver; removes a scratch profile
//
// launchShell options:
//   env      extra environment for the shell (merged over process.env and the profile's XDG variables)
//   profile  a folder to keep HOME and the XDG folders in (reused across launches, not removed);
//            default: a fresh scratch folder per launch, removed by close()
//   args     extra arguments for pavoli-kids-test (after --automation)
//   binary   another executable (default: $PAVOLI_BUILD_DIR/pavoli-kids-test)
//   waitForPage  false to return before the page has rendered (default true)
//   timeoutMs    start-up bound (default 60000)
//
// runShell({args, env, profile, timeoutMs, binary}) starts the executable directly, without the
// driver, and resolves {code, signal, stdout, stderr} when it ends (killed after timeoutMs).
import { spawn } from 'node:child_process'
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, existsSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join, resolve } from 'node:path'

export const PAGE_ORIGIN = 'pavoli://localhost'
export const IDENTIFIER = 'com.pavoli.kids'

export function buildDir() {
  return resolve(process.env.PAVOLI_BUILD_DIR || 'build')
}

// The deployment settings the build was made with, as an object.
export function deploymentSettings() {
  const settings = {}
  for (const line of readFileSync(join(buildDir(), 'deployment.env'), 'utf8').split('\n')) {
    const m = /^([A-Z0-9_]+)=(.*)$/.exec(line.trim())
    if (m) settings[m[1]] = m[2]
  }
  return settings
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms))

// Polls fn until it returns a truthy value; throws after timeoutMs.
export async function pollUntil(fn, { timeoutMs = 30000, intervalMs = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeoutMs
  let last
  for (;;) {
    try {
      last = await fn()
      if (last) return last
    } catch (e) {
      last = e
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what} (last: ${last})`)
    await sleep(intervalMs)
  }
}

export function freePort() {
  return new Promise((resolvePort, reject) => {
    const s = createServer()
    s.on('error', reject)
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address()
      s.close(() => resolvePort(port))
    })
  })
}

// A scratch HOME with XDG folders, or the caller's folder.
export function makeProfile(dir) {
  const root = dir || mkdtempSync(join(tmpdir(), 'pavoli-shell-'))
  const profile = {
    root,
    scratch: !dir,
    home: join(root, 'home'),
    dataHome: join(root, 'data'),
    cacheHome: join(root, 'cache'),
    configHome: join(root, 'config'),
  }
  for (const d of [profile.home, profile.dataHome, profile.cacheHome, profile.configHome]) mkdirSync(d, { recursive: true })
  return profile
}

// Processes whose command line names the profile folder: daemons the shell
// autospawned with the profile's HOME (speech-dispatcher) outlive it.
function profileDaemons(profile) {
  const out = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue
    try {
      if (readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(profile.root + '/')) out.push(Number(name))
    } catch {}
  }
  return out
}

function stopProfileDaemons(profile) {
  for (const pid of profileDaemons(profile)) {
    try {
      process.kill(pid, 'SIGKILL')
    } catch {}
  }
}

// The web view's helper processes may still be writing their caches for a
// moment after the shell has ended; a scratch folder that cannot be removed
// within ten seconds is left behind.
async function removeProfile(profile) {
  stopProfileDaemons(profile)
  if (!profile.scratch) return
  for (let i = 0; i < 50; i++) {
    try {
      rmSync(profile.root, { recursive: true, force: true })
      return
    } catch {
      await sleep(200)
    }
  }
}

function profileEnv(profile, env) {
  return {
    ...process.env,
    HOME: profile.home,
    XDG_DATA_HOME: profile.dataHome,
    XDG_CACHE_HOME: profile.cacheHome,
    XDG_CONFIG_HOME: profile.configHome,
    ...env,
  }
}

// Direct children of a process.
export function childPids(pid) {
  const out = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1])
      if (ppid === pid) out.push(Number(name))
    } catch {}
  }
  return out
}

export function isAlive(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8')
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z'
  } catch {
    return false
  }
}

const defaultBinary = () => join(buildDir(), 'pavoli-kids-test')

export function runShell({ args = [], env = {}, profile, timeoutMs = 60000, binary = defaultBinary() } = {}) {
  const prof = makeProfile(profile)
  const child = spawn(binary, args, { env: profileEnv(prof, env), stdio: ['ignore', 'pipe', 'pipe'] })
  let stdout = ''
  let stderr = ''
  child.stdout.on('data', (d) => (stdout += d))
  child.stderr.on('data', (d) => (stderr += d))
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs)
  return new Promise((resolveRun, reject) => {
    child.on('error', reject)
    child.on('close', async (code, signal) => {
      clearTimeout(timer)
      await removeProfile(prof)
      resolveRun({ code, signal, stdout, stderr })
    })
  })
}

class WebDriverError extends Error {}

class Shell {
  constructor(driver, base, sessionId, profile) {
    this.driver = driver
    this.base = base
    this.sessionId = sessionId
    this.profile = profile
    this.pid = null
    this.closed = false
    // The bound of one WebDriver call; tests that count stalls lower it.
    this.callTimeoutMs = 120000
  }

  async request(method, path, body) {
    const res = await fetch(`${this.base}/session/${this.sessionId}${path}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      // A shell that stops answering fails the test instead of hanging the run.
      signal: AbortSignal.timeout(this.callTimeoutMs),
    })
    const json = await res.json()
    if (!res.ok || (json.value && json.value.error)) {
      throw new WebDriverError(`${method} ${path}: ${json.value?.error}: ${json.value?.message}`)
    }
    return json.value
  }

  eval(script, ...args) {
    return this.request('POST', '/execute/sync', { script, args })
  }

  // `body` is the body of an async function; its return value (or thrown error) comes back.
  async evalAsync(body, ...args) {
    const script = `const done = arguments[arguments.length - 1];
      const args = Array.prototype.slice.call(arguments, 0, -1);
      (async function () { ${body} }).apply(null, args).then(
        (value) => done({ ok: true, value }),
        (e) => done({ ok: false, error: String(e && e.stack ? e.message + '\\n' + e.stack : e) }))`
    const r = await this.request('POST', '/execute/async', { script, args })
    if (!r.ok) throw new Error(`page error: ${r.error}`)
    return r.value
  }

  // On a timeout the error also tells where the page was and what it showed.
  async waitFor(script, { timeoutMs = 30000, intervalMs = 100, args = [] } = {}) {
    try {
      return await pollUntil(() => this.eval(script, ...args), { timeoutMs, intervalMs, what: script })
    } catch (e) {
      const seen = await Promise.race([
        this.eval('return location.hash + " | " + (document.body?.innerText ?? "").replace(/\\s+/g, " ").slice(0, 300)').catch(
          (err) => `(the page did not answer: ${err.message})`,
        ),
        sleep(5000).then(() => '(the page did not answer within 5 s)'),
      ])
      e.message += `\n  the page: ${seen}`
      throw e
    }
  }

  navigate(url) {
    return this.request('POST', '/url', { url })
  }

  url() {
    return this.request('GET', '/url')
  }

  async screenshot() {
    return Buffer.from(await this.request('GET', '/screenshot'), 'base64')
  }

  windowRect() {
    return this.request('GET', '/window/rect')
  }

  setWindowRect(rect) {
    return this.request('POST', '/window/rect', rect)
  }

  // Closes the window as its close button would; resolves once the shell process has ended.
  async closeWindow({ timeoutMs = 30000 } = {}) {
    const pid = this.pid
    this.windowClosed = true
    await this.request('DELETE', '/window').catch(() => {})
    if (pid) await pollUntil(() => !isAlive(pid), { timeoutMs, what: `shell ${pid} to end` })
  }

  async close() {
    if (this.closed) return
    this.closed = true
    const pid = this.pid
    // A shell that ended on its own: its output goes into the failure report.
    if (pid && !this.windowClosed && !isAlive(pid)) console.error(`[shell] the shell (pid ${pid}) ended early; its output:\n${this.output()}`)
    // The shell and the web view's helper processes it started.
    const pids = pid ? [pid, ...childPids(pid)] : []
    await fetch(`${this.base}/session/${this.sessionId}`, { method: 'DELETE', signal: AbortSignal.timeout(15000) }).catch(() => {})
    await pollUntil(() => pids.every((p) => !isAlive(p)), { timeoutMs: 10000, what: 'the shell to end' }).catch(() => {})
    await stopDriver(this.driver)
    for (const p of pids.filter(isAlive)) {
      try {
        process.kill(p, 'SIGKILL')
      } catch {}
    }
    await removeProfile(this.profile)
  }
}

async function stopDriver(driver) {
  if (driver.exitCode !== null || driver.signalCode !== null) return
  const ended = new Promise((r) => driver.once('exit', r))
  driver.kill('SIGTERM')
  const timer = setTimeout(() => driver.kill('SIGKILL'), 5000)
  await ended
  clearTimeout(timer)
}

export async function launchShell({
  env = {},
  profile,
  args = [],
  binary = defaultBinary(),
  waitForPage = true,
  timeoutMs = 60000,
} = {}) {
  if (!existsSync(binary)) throw new Error(`${binary} does not exist; build first`)
  const prof = makeProfile(profile)
  const port = await freePort()
  const driver = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {
    env: profileEnv(prof, env),
    stdio: ['ignore', 'ignore', 'pipe'],
  })
  let driverLog = ''
  driver.stderr.on('data', (d) => (driverLog += d))
  const base = `http://127.0.0.1:${port}`
  try {
    await pollUntil(
      async () => {
        if (driver.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${driverLog}`)
        const r = await fetch(`${base}/status`)
        return r.ok && (await r.json()).value?.ready
      },
      { timeoutMs, what: 'WebKitWebDriver' },
    )
    const res = await fetch(`${base}/session`, {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary, args: ['--automation', ...args] },
            timeouts: { script: timeoutMs },
          },
        },
      }),
    })
    const json = await res.json()
    if (!res.ok) throw new Error(`no session: ${json.value?.message} ${driverLog}`)
    const shell = new Shell(driver, base, json.value.sessionId, prof)
    // The shell writes to the driver's standard error.
    shell.output = () => driverLog
    shell.capabilities = json.value.capabilities
    shell.pid = childPids(driver.pid)[0] ?? null
    if (waitForPage) {
      try {
        await shell.waitFor(
          `return document.readyState === 'complete' && !!document.querySelector('#app') &&
             document.querySelector('#app').children.length > 0`,
          { timeoutMs },
        )
      } catch (e) {
        await shell.close()
        throw e
      }
    }
    return shell
  } catch (e) {
    await stopDriver(driver)
    await removeProfile(prof)
    throw e
  }
}
