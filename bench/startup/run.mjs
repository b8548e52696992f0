// Start-up and memory of the shell against Debian's MiniBrowser loading the
// same built page, in the same run, under the same X server.
//
//   bash bench/startup/run.sh            (wraps this in xvfb-run when there is no display)
//   PAVOLI_BUILD_DIR=build-x node bench/startup/run.mjs [ROUNDS]
//
// Start-up: exec -> the login place's pixels on the screen (paintwatch.c;
// "paint90" = 90% of the window's region as in the settled picture).
// Memory: RSS and PSS summed over the process and every process it started
// (WebKitWebProcess, WebKitNetworkProcess, ...), once the picture has settled.
import { spawn, execFileSync } from 'node:child_process'
import { createServer } from 'node:http'
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, rmSync, existsSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, extname, join, resolve } from 'node:path'
import { fileURLToPath } from 'node:url'
import { once } from 'node:events'

const here = dirname(fileURLToPath(import.meta.url))
const build = resolve(process.env.PAVOLI_BUILD_DIR || 'build')
const rounds = Number(process.argv[2] || 5)
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser'
const settleMs = 2000
const timeoutMs = 12000

for (const f of [join(build, 'pavoli-kids'), join(build, 'page', 'index.html'), miniBrowser])
  if (!existsSync(f)) throw new Error(`${f} is missing`)

const work = mkdtempSync(join(tmpdir(), 'pavoli-bench-'))
const watcher = join(work, 'paintwatch')
execFileSync('cc', ['-O2', '-o', watcher, join(here, 'paintwatch.c'), '-lX11', '-lXext'])

// The built page over loopback HTTP for MiniBrowser.
const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.json': 'application/json', '.ttf': 'font/ttf' }
const pageDir = join(build, 'page')
const server = createServer((req, res) => {
  const path = decodeURIComponent(new URL(req.url, 'http://x').pathname)
  const file = join(pageDir, path === '/' ? 'index.html' : path)
  if (!file.startsWith(pageDir) || !existsSync(file)) {
    res.writeHead(404).end()
    return
  }
  res.writeHead(200, { 'content-type': types[extname(file)] || 'application/octet-stream' })
  res.end(readFileSync(file))
})
server.listen(0, '127.0.0.1')
await once(server, 'listening')
const pageUrl = `http://127.0.0.1:${server.address().port}/index.html`

function children(pid) {
  const out = []
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8')
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) out.push(Number(name))
    } catch {}
  }
  return out
}
const tree = (pid) => [pid, ...children(pid).flatMap(tree)]

// The browser process and WebKit's own helper processes. Anything else it
// started (for example an autospawned speech-dispatcher daemon) is listed
// but not counted.
function memory(pid) {
  let rss = 0
  let pss = 0
  const procs = []
  const others = []
  for (const p of tree(pid)) {
    try {
      const comm = readFileSync(`/proc/${p}/comm`, 'utf8').trim()
      if (p !== pid && !comm.startsWith('WebKit')) {
        others.push(comm)
        continue
      }
      const rollup = readFileSync(`/proc/${p}/smaps_rollup`, 'utf8')
      rss += Number(/^Rss:\s+(\d+)/m.exec(rollup)[1])
      pss += Number(/^Pss:\s+(\d+)/m.exec(rollup)[1])
      procs.push(comm)
    } catch {}
  }
  return { rssMiB: rss / 1024, pssMiB: pss / 1024, procs, others }
}

function profile(name) {
  const root = join(work, name)
  const env = { HOME: join(root, 'home'), XDG_DATA_HOME: join(root, 'data'), XDG_CACHE_HOME: join(root, 'cache'), XDG_CONFIG_HOME: join(root, 'config') }
  for (const d of Object.values(env)) mkdirSync(d, { recursive: true })
  return { ...process.env, ...env }
}

// The shell runs its web view without accelerated compositing; MiniBrowser
// is measured as it comes (the goal's reference) and, for information, with
// compositing switched off the same way.
const subjects = {
  shell: { argv: [join(build, 'pavoli-kids')], env: profile('shell') },
  minibrowser: { argv: [miniBrowser, pageUrl], env: profile('minibrowser') },
  'minibrowser-nc': {
    argv: [miniBrowser, pageUrl],
    env: { ...profile('minibrowser-nc'), WEBKIT_DISABLE_COMPOSITING_MODE: '1' },
  },
}

async function measure(name) {
  const { argv, env } = subjects[name]
  const child = spawn(watcher, [String(settleMs), String(timeoutMs), '--', ...argv], { env, stdio: ['pipe', 'pipe', 'inherit'] })
  let out = ''
  child.stdout.on('data', (d) => (out += d))
  while (!out.includes('\n')) {
    if (child.exitCode !== null) throw new Error(`paintwatch failed for ${name}`)
    await new Promise((r) => setTimeout(r, 20))
  }
  const timing = JSON.parse(out.split('\n')[0])
  const mem = memory(timing.pid)
  const pids = tree(timing.pid)
  child.stdin.end('\n')
  await once(child, 'exit')
  for (const p of pids) {
    try {
      process.kill(p, 0)
      await new Promise((r) => setTimeout(r, 500))
      process.kill(p, 'SIGKILL')
    } catch {}
  }
  return { ...timing, ...mem }
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b)
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2
}

const names = Object.keys(subjects)
const results = Object.fromEntries(names.map((n) => [n, []]))
try {
  // One warm-up each (shader and font caches), then alternating rounds.
  for (const name of names) await measure(name)
  for (let i = 0; i < rounds; i++) {
    for (const name of i % 2 ? [...names].reverse() : names) {
      const r = await measure(name)
      results[name].push(r)
      console.log(
        `${name.padEnd(14)} first change ${r.first_change_ms.toFixed(0).padStart(5)} ms  paint50 ${r.paint50_ms.toFixed(0).padStart(5)} ms  ` +
          `paint90 ${r.paint90_ms.toFixed(0).padStart(5)} ms  RSS ${r.rssMiB.toFixed(0)} MiB  PSS ${r.pssMiB.toFixed(0)} MiB  [${r.procs.join(', ')}]` +
          (r.others.length ? ` not counted: ${r.others.join(', ')}` : ''),
      )
    }
  }
} finally {
  server.close()
  // Daemons the shell autospawned with the scratch HOME (speech-dispatcher).
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name) || Number(name) === process.pid) continue
    try {
      if (readFileSync(`/proc/${name}/cmdline`, 'utf8').includes(work + '/')) process.kill(Number(name), 'SIGKILL')
    } catch {}
  }
  rmSync(work, { recursive: true, force: true })
}

const m = (name, key) => median(results[name].map((r) => r[key]))
console.log(`\nmedians over ${rounds} rounds            shell     MiniBrowser   ratio   (MiniBrowser without compositing)`)
for (const [key, label, unit] of [
  ['paint90_ms', 'start-up to the login place', 'ms'],
  ['paint50_ms', 'start-up, half painted', 'ms'],
  ['rssMiB', 'memory RSS after load', 'MiB'],
  ['pssMiB', 'memory PSS after load', 'MiB'],
]) {
  const a = m('shell', key)
  const b = m('minibrowser', key)
  const c = m('minibrowser-nc', key)
  console.log(
    `${label.padEnd(30)} ${a.toFixed(0).padStart(6)} ${unit.padEnd(3)} ${b.toFixed(0).padStart(6)} ${unit.padEnd(3)}  ${(a / b).toFixed(3)}x` +
      `   (${c.toFixed(0)} ${unit}, ${(a / c).toFixed(3)}x)`,
  )
}
console.log('goals: start-up <= 1.05x, memory <= 1.10x')
