// Small answers through shellFetch: a body of up to 64 KiB carried with the
// head (`inlineBody`, one bridge call fewer and no `http.readBody`) against
// the same body streamed (`inlineBody: 0`), in the same shell and page,
// alternating in blocks. Bodies of 1 KiB, 16 KiB and 60 KiB from a loopback
// server, each with its length declared (a service answer's usual shape).
//
//   xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node bench/bridge/inline.mjs [ROUNDS]
//   (PAVOLI_BUILD_DIR names the build folder)
import { launchShell } from '../../e2e/lib/shell.mjs'
import { installShellFetch, startServer } from '../../e2e/bridge-support.mjs'

const ROUNDS = Number(process.argv[2]) || 8
const BLOCK = 20
const SIZES = [1024, 16 * 1024, 60 * 1024]

const server = await startServer((req, res) => {
  const size = Number(new URL(req.url, 'http://x').searchParams.get('size'))
  res.writeHead(200, { 'content-type': 'application/json', 'content-length': String(size) })
  res.end(Buffer.alloc(size, 0x61))
})
const shell = await launchShell()
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
try {
  await installShellFetch(shell)
  const rows = []
  for (const size of SIZES) {
    const times = { inline: [], streamed: [] }
    for (let round = 0; round < ROUNDS; round++) {
      for (const mode of round % 2 ? ['streamed', 'inline'] : ['inline', 'streamed']) {
        // The mean of a block of calls: the web view's clock is coarse (1 ms).
        const ms = await shell.evalAsync(
          `const f = window.__shellFetchTest.createShellFetch(window.__SHELL_BRIDGE__.invoke, arguments[1] ? {} : { inlineBody: 0 })
           const t0 = performance.now()
           for (let i = 0; i < arguments[2]; i++) {
             const r = await f(arguments[0])
             if ((await r.arrayBuffer()).byteLength !== arguments[3]) throw new Error('short body')
           }
           return (performance.now() - t0) / arguments[2]`,
          `${server.base}/?size=${size}`,
          mode === 'inline',
          BLOCK,
          size,
        )
        times[mode].push(ms)
      }
    }
    rows.push({ size, inline: median(times.inline), streamed: median(times.streamed) })
  }
  console.log(`${ROUNDS} rounds of ${BLOCK} fetches each way, medians of the block means, load average ${(await import('node:os')).loadavg().map((x) => x.toFixed(1)).join(' ')}`)
  console.log('| body | with the head | streamed | saved |')
  console.log('|---|---|---|---|')
  for (const r of rows) {
    console.log(`| ${r.size / 1024} KiB | ${r.inline.toFixed(2)} ms | ${r.streamed.toFixed(2)} ms | ${(r.streamed - r.inline).toFixed(2)} ms (${(((r.streamed - r.inline) / r.streamed) * 100).toFixed(0)} %) |`)
  }
} finally {
  await shell.close()
  await server.close?.()
}
