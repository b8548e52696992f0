// The shell under bad input through the bridge: how long app.version takes at
// worst while the page sends 100 MiB arguments, 100,000-level nesting and a
// burst of 10,000 calls, and whether the shell's memory (VmRSS of the shell
// process, where the bridge runs) comes back to where it started.
// Goals: app.version ≤ 1 s at worst in every phase; memory back within 10 %.
// The probe runs in the page, so a phase's figure includes the page's own
// work for that phase (building and sending 100 MiB); how long the page's own
// thread was held is printed beside it.
//
//   xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" node bench/bridge/bad-input.mjs
//   (PAVOLI_BUILD_DIR names the build folder)
import { launchShell, sleep } from '../../e2e/lib/shell.mjs'
import { CAPTURE_KEY, RAW_CALL, START_PROBE, STOP_PROBE, rssKiB } from '../../e2e/bridge-support.mjs'

const PHASES = {
  'json argument of 100 MiB': `await window.__SHELL_BRIDGE__.invoke('app.version', { blob: 'x'.repeat(100 * 1024 * 1024) })`,
  'raw bytes, 100 MiB': `await window.__SHELL_BRIDGE__.invoke('http.send', new Uint8Array(100 * 1024 * 1024)).catch(() => {})`,
  '100,000 levels of nesting': `await window.__raw('app.version', '{"a":' + '['.repeat(100000) + ']'.repeat(100000) + '}',
      { 'Content-Type': 'application/json', 'Pavoli-Invoke-Key': window.__key })`,
  '10,000 calls in a burst': `await Promise.all(Array.from({ length: 10000 }, (_, i) =>
      window.__SHELL_BRIDGE__.invoke(i % 2 ? 'app.version' : 'no.such').catch(() => {})))`,
}

const shell = await launchShell()
try {
  await shell.evalAsync(CAPTURE_KEY)
  await shell.eval(RAW_CALL)
  await shell.evalAsync(`for (let i = 0; i < 200; i++) await window.__SHELL_BRIDGE__.invoke('app.version'); return 1`)
  await sleep(1000)
  const start = rssKiB(shell.pid)
  let peak = start
  const watch = setInterval(() => (peak = Math.max(peak, rssKiB(shell.pid))), 100)
  console.log(`shell memory at the start: ${(start / 1024).toFixed(1)} MiB`)
  for (const [name, script] of Object.entries(PHASES)) {
    await shell.eval(START_PROBE)
    const t = Date.now()
    await shell.evalAsync(`${script}; return 1`)
    const took = Date.now() - t
    const probe = await shell.eval(STOP_PROBE)
    const verdict = probe.slowest <= 1000 && probe.failures.length === 0 ? 'ok' : 'MISSED'
    console.log(`${name.padEnd(28)} ${String(took).padStart(6)} ms; app.version worst ${Math.round(probe.slowest)} ms ` +
                `over ${probe.count} calls (goal ≤ 1000 ms: ${verdict}); the page's own thread held up to ` +
                `${Math.round(probe.pageHeld)} ms`)
    await sleep(300)
  }
  let after = rssKiB(shell.pid)
  for (let i = 0; i < 40 && after > start * 1.1; i++) {
    await sleep(500)
    after = rssKiB(shell.pid)
  }
  clearInterval(watch)
  const verdict = after <= start * 1.1 ? 'ok' : 'MISSED'
  console.log(`shell memory: start ${(start / 1024).toFixed(1)} MiB, peak ${(peak / 1024).toFixed(1)} MiB, ` +
              `after ${(after / 1024).toFixed(1)} MiB (${(((after - start) / start) * 100).toFixed(1)} %; goal ≤ +10 %: ${verdict})`)
} finally {
  await shell.close()
}
