// Benchmark: signed GET /api/kids/collections on the family service under wrk, on loopback.
//   PAVOLI_BUILD_DIR=build node bench/service/run.mjs [--connections 50] [--duration 10] [--threads 2]
// Starts the built service with demo data on a free port, logs in, signs a pool of header sets
// (one nonce per request), runs wrk and prints requests/s and latency percentiles.
import { spawnSync } from 'node:child_process'
import { createHash } from 'node:crypto'
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { freePort, startFamilyService, writeSettingsFile } from '../../e2e/lib/family-service.mjs'

const here = dirname(fileURLToPath(import.meta.url))
const arg = (name, fallback) => {
  const i = process.argv.indexOf('--' + name)
  return i > 0 ? Number(process.argv[i + 1]) : fallback
}
const connections = arg('connections', 50)
const duration = arg('duration', 10)
const threads = arg('threads', 2)

const work = mkdtempSync(join(tmpdir(), 'pavoli-bench-service-'))
const settingsFile = join(work, 'deployment.env')
const settings = writeSettingsFile(settingsFile, await freePort())
// Enough fresh nonces for the run at a generous rate, all of one token: the nonce memory is made
// large enough for one token's share (a 256th of it) to take them all.
const poolSize = Math.max(200000, duration * 40000)
const service = await startFamilyService({ settingsFile, args: ['--nonce-memory', String(poolSize * 256)] })
try {
  const { token } = await service.login()
  const check = await service.api('/api/kids/collections', { token })
  if (check.status !== 200) throw new Error('collections answered ' + check.status)
  console.log(`collections answer: ${JSON.stringify(check.body).length} bytes, ${check.body.items.length} items`)

  // All timestamps are "now", well inside the service's 300 s window for the length of the run.
  const constant = settings.PAVOLI_SIGNING_CONSTANT
  const now = String(Date.now())
  const lines = []
  for (let i = 0; i < poolSize; i++) {
    const nonce = now + i.toString(36).padStart(8, '0')
    const sign = createHash('sha256').update(`linux|${now}|${nonce}|${constant}`).digest('hex')
    lines.push(`${now}\t${nonce}\t${sign}`)
  }
  const pool = join(work, 'pool.tsv')
  writeFileSync(pool, lines.join('\n') + '\n')

  // CPU time of the service process itself (user + system, in clock ticks of 1/100 s), so that the
  // cost per request can be read even on a busy machine.
  const cpuTicks = () => {
    const f = readFileSync(`/proc/${service.pid}/stat`, 'utf8').split(') ')[1].split(' ')
    return Number(f[11]) + Number(f[12])
  }
  const cpuBefore = cpuTicks()
  const run = spawnSync('wrk', [
    '-t', String(threads), '-c', String(connections), '-d', `${duration}s`, '--latency',
    '-s', join(here, 'signed.lua'), service.baseUrl + '/api/kids/collections', '--', pool, token, String(threads),
  ], { encoding: 'utf8' })
  if (run.status !== 0) throw new Error('wrk failed: ' + run.stderr)
  const cpuSeconds = (cpuTicks() - cpuBefore) / 100
  process.stdout.write(run.stdout)
  const m = /RESULT requests=(\d+) duration_us=(\d+) p50_us=(\d+) p90_us=(\d+) p99_us=(\d+) max_us=(\d+) non2xx=(\d+) errors=(\d+)/.exec(run.stdout)
  const [requests, us, p50, p90, p99, max, non2xx, errors] = m.slice(1).map(Number)
  const rps = requests / (us / 1e6)
  console.log(`\nsigned GET /api/kids/collections, ${connections} connections, ${threads} wrk threads, ${duration} s:`)
  console.log(`  ${rps.toFixed(0)} requests/s; latency p50 ${(p50 / 1000).toFixed(2)} ms, p90 ${(p90 / 1000).toFixed(2)} ms, p99 ${(p99 / 1000).toFixed(2)} ms, max ${(max / 1000).toFixed(2)} ms`)
  console.log(`  service CPU: ${cpuSeconds.toFixed(2)} s, ${((cpuSeconds / requests) * 1e6).toFixed(0)} µs per request (${(requests / cpuSeconds).toFixed(0)} requests per CPU second)`)
  console.log(`  non-2xx answers: ${non2xx}, socket errors: ${errors}`)
  console.log(`  goal p99 < 20 ms: ${p99 / 1000 < 20 ? 'met' : 'NOT met'}`)
  if (non2xx > 0) process.exitCode = 1
} finally {
  await service.stop()
  rmSync(work, { recursive: true, force: true })
}
