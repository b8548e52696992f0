// Bridge benchmarks in the real shell, each against the web view's own path in
// the same run:
//  1. app.version round trips (p50, p99 of the means of blocks of 20 calls)
//     against a same-origin fetch of a tiny packed asset (the 3 KB face-model
//     manifest);
//  2. a 64 MiB body from a loopback server read through shellFetch against
//     WebKit's own fetch of the same URL (the server allows CORS).
//
// Both are measured twice: on the login page, whose animations keep the
// engine's threads busy (as a child's screen does), and on a still document of
// the page's origin (the face-model manifest), where only the bridge works.
//
//   xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node bench/bridge/run.mjs
//   (PAVOLI_BUILD_DIR names the build folder; ROUNDS in argv[2], default 5)
//   bench/bridge/floor.sh measures the engine alone, with none of our code.
import { launchShell, PAGE_ORIGIN } from '../../e2e/lib/shell.mjs'
import { installShellFetch } from '../../e2e/bridge-support.mjs'
import { DRAIN, median, startBodyServer } from './common.mjs'

const rounds = Number(process.argv[2] || 5)
const calls = 2000
const blockSize = 20
const server = await startBodyServer()
const url = server.url

const fmt = (x, d = 3) => x.toFixed(d)

const MANIFEST = '/models/tiny_face_detector_model-weights_manifest.json'

async function measure(shell) {
  await installShellFetch(shell)
  const latency = []
  const throughput = []
  for (let round = 0; round < rounds; round++) {
    // The engine's clock is coarsened to whole milliseconds, so each sample
    // is the mean of a block of calls; invoke and fetch blocks alternate so
    // that both see the same machine load.
    latency.push(
      await shell.evalAsync(
        `const [blocks, size, manifest] = arguments
         const b = window.__SHELL_BRIDGE__
         const asset = () => fetch(manifest, { cache: 'no-store' }).then((r) => r.arrayBuffer())
         const pct = (xs, p) => { const s = [...xs].sort((a, c) => a - c); return s[Math.min(s.length - 1, Math.floor(p * s.length))] }
         for (let i = 0; i < 100; i++) { await b.invoke('app.version'); await asset() }
         const bridge = [], fetched = []
         for (let k = 0; k < blocks; k++) {
           let t = performance.now()
           for (let i = 0; i < size; i++) await b.invoke('app.version')
           bridge.push((performance.now() - t) / size)
           t = performance.now()
           for (let i = 0; i < size; i++) await asset()
           fetched.push((performance.now() - t) / size)
         }
         return { bridge: [pct(bridge, 0.5), pct(bridge, 0.99)], asset: [pct(fetched, 0.5), pct(fetched, 0.99)] }`,
        calls / blockSize,
        blockSize,
        MANIFEST,
      ),
    )
    throughput.push(
      await shell.evalAsync(
        `const url = arguments[0]
         ${DRAIN}
         let t = performance.now()
         const viaShell = await drain(await window.__shellFetchTest.shellFetch(url))
         const shellMs = performance.now() - t
         t = performance.now()
         const viaWebKit = await drain(await fetch(url, { cache: 'no-store' }))
         const webkitMs = performance.now() - t
         if (viaShell !== viaWebKit) throw new Error('sizes differ: ' + viaShell + ' ' + viaWebKit)
         const mib = viaShell / 1048576
         return { shell: mib / (shellMs / 1000), webkit: mib / (webkitMs / 1000) }`,
        url,
      ),
    )
  }
  const p50 = median(latency.map((l) => l.bridge[0]))
  const p99 = median(latency.map((l) => l.bridge[1]))
  const a50 = median(latency.map((l) => l.asset[0]))
  const a99 = median(latency.map((l) => l.asset[1]))
  const viaShell = median(throughput.map((t) => t.shell))
  const viaWebKit = median(throughput.map((t) => t.webkit))
  console.log(`  app.version round trip: p50 ${fmt(p50)} ms, p99 ${fmt(p99)} ms`)
  console.log(`  same-origin asset fetch: p50 ${fmt(a50)} ms, p99 ${fmt(a99)} ms`)
  console.log(`  ratio bridge/fetch: p50 ${fmt(p50 / a50, 2)}x, p99 ${fmt(p99 / a99, 2)}x   (goal: p50 <= 0.3 ms and <= 2x)`)
  console.log(`  64 MiB body: shellFetch ${fmt(viaShell, 1)} MiB/s, WebKit fetch ${fmt(viaWebKit, 1)} MiB/s`)
  console.log(`  ratio shellFetch/fetch: ${fmt(viaShell / viaWebKit, 2)}x   (goal: >= 0.8x)`)
}

const shell = await launchShell()
try {
  console.log(`rounds: ${rounds} (medians of the rounds)`)
  console.log('login page:')
  await measure(shell)
  await shell.navigate(PAGE_ORIGIN + MANIFEST)
  await shell.waitFor('return !!window.__SHELL_BRIDGE__ && document.readyState === "complete"')
  console.log('still document:')
  await measure(shell)
} finally {
  await shell.close()
  server.close()
}
