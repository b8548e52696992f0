// Streaming through shellFetch in two shells side by side: a baseline binary
// (read one call at a time, as before read-ahead) and the current build
// (four reads ahead), each against WebKit's own fetch of the same 64 MiB loopback
// body in the same page. The rounds alternate between the shells and the
// order of the reads rotates, so that both see the same machine load.
//
//   BASELINE=/path/to/old/pavoli-kids-test \
//   xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node bench/bridge/compare.mjs [ROUNDS]
//   (PAVOLI_BUILD_DIR names the current build; without BASELINE only the
//   current build runs, with read-ahead 0 and 4)
import { launchShell } from '../../e2e/lib/shell.mjs'
import { installShellFetch } from '../../e2e/bridge-support.mjs'
import { DRAIN, median, startBodyServer } from './common.mjs'

const rounds = Number(process.argv[2] || 8)
const server = await startBodyServer()
const url = server.url

const variants = []
if (process.env.BASELINE) variants.push({ name: 'baseline', binary: process.env.BASELINE, depths: [0] })
variants.push({ name: 'current', depths: process.env.BASELINE ? [4] : [0, 4] })

const shells = []
const results = {}
try {
  for (const v of variants) {
    const shell = await launchShell(v.binary ? { binary: v.binary } : {})
    shells.push(shell)
    await installShellFetch(shell)
    v.shell = shell
  }
  for (let round = 0; round < rounds; round++) {
    for (const v of variants) {
      const out = await v.shell.evalAsync(
        `const [url, depths, round] = arguments
         ${DRAIN}
         const invoke = (c, a, o) => window.__SHELL_BRIDGE__.invoke(c, a, o)
         const kinds = [...depths.map((d) => 'read-ahead ' + d), 'webkit']
         const out = {}
         for (let i = 0; i < kinds.length; i++) {
           const kind = kinds[(i + round) % kinds.length]
           const t = performance.now()
           const n = kind === 'webkit'
             ? await drain(await fetch(url, { cache: 'no-store' }))
             : await drain(await window.__shellFetchTest.createShellFetch(invoke, { readAhead: Number(kind.split(' ')[1]) })(url))
           if (n !== 64 * 1048576) throw new Error(kind + ' read ' + n + ' bytes')
           out[kind] = 64 / ((performance.now() - t) / 1000)
         }
         return out`,
        url,
        v.depths,
        round,
      )
      for (const [kind, speed] of Object.entries(out)) {
        ;(results[`${v.name} ${kind}`] ??= []).push(speed)
        if (kind !== 'webkit') (results[`${v.name} ${kind} / webkit`] ??= []).push(speed / out.webkit)
      }
    }
  }
  console.log(`rounds: ${rounds} (medians of the rounds)`)
  for (const [key, xs] of Object.entries(results)) {
    const unit = key.endsWith('/ webkit') ? 'x' : ' MiB/s'
    console.log(`${key}: ${median(xs).toFixed(unit === 'x' ? 2 : 1)}${unit}`)
  }
} finally {
  for (const shell of shells) await shell.close()
  server.close()
}
