// The button sounds and the speech chime rendered for real by Chromium's audio
// engine: the page's own modules run with an OfflineAudioContext standing in
// for the AudioContext they create, and the rendered samples are measured.
import assert from 'node:assert/strict'
import { dirname, join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { fileURLToPath } from 'node:url'
import { launchBrowser, openPage, serveDir } from './lib/browser.mjs'

const root = join(dirname(fileURLToPath(import.meta.url)), '..')
const RATE = 48000
const MASTER = 0.85
// The sound table: wave, start and end frequency (a glide), duration s, peak gain, delay s.
const TABLE = {
  pop: [
    { type: 'sine', freq: 300, end: 880, dur: 0.12, gain: 0.2, delay: 0 },
    { type: 'triangle', freq: 190, end: 95, dur: 0.1, gain: 0.1, delay: 0 },
  ],
  tap: [{ type: 'sine', freq: 820, end: 1180, dur: 0.06, gain: 0.12, delay: 0 }],
  cheer: [
    { type: 'triangle', freq: 523.25, dur: 0.16, gain: 0.16, delay: 0 },
    { type: 'triangle', freq: 659.25, dur: 0.16, gain: 0.16, delay: 0.09 },
    { type: 'triangle', freq: 783.99, dur: 0.22, gain: 0.18, delay: 0.18 },
  ],
  oops: [
    { type: 'sine', freq: 420, end: 360, dur: 0.16, gain: 0.16, delay: 0 },
    { type: 'sine', freq: 320, end: 240, dur: 0.2, gain: 0.14, delay: 0.14 },
  ],
}

// Loads the modules straight from the source tree; `vue` comes from its browser build.
const HARNESS = `<!doctype html><meta charset="utf-8">
<script type="importmap">{"imports":{"vue":"/node_modules/vue/dist/vue.esm-browser.prod.js"}}</script>
<body>sound harness</body>`

// Replaces AudioContext with an OfflineAudioContext of fixed length and keeps
// every instance, so the test can render what the module scheduled.
function offlineAudio(rate) {
  window.__contexts = []
  window.AudioContext = class extends OfflineAudioContext {
    constructor() {
      super(1, Math.round(rate * 0.8), rate)
      window.__contexts.push(this)
    }
  }
}

async function renderInPage(page, body, arg) {
  return page.evaluate(
    async ({ body, arg }) => {
      const fn = new Function('arg', `return (async () => { ${body} })()`)
      await fn(arg)
      const out = []
      for (const ctx of window.__contexts) out.push(Array.from((await ctx.startRendering()).getChannelData(0)))
      window.__contexts = []
      return out
    },
    { body, arg },
  )
}

// --- measurements on rendered samples
const peak = (xs) => xs.reduce((m, x) => Math.max(m, Math.abs(x)), 0)
function activeEnd(xs, threshold = 1e-3) {
  for (let i = xs.length - 1; i >= 0; i--) if (Math.abs(xs[i]) > threshold) return (i + 1) / RATE
  return 0
}
function peakTime(xs) {
  let best = 0
  for (let i = 0; i < xs.length; i++) if (Math.abs(xs[i]) > Math.abs(xs[best])) best = i
  return best / RATE
}
// When an envelope that peaks at `gain` after `attack` s and falls exponentially
// to 0.0001 at `dur` s drops below `threshold` at the output (after `master`).
function fadeBelow(threshold, { gain, dur, delay = 0 }, attack, master) {
  return delay + attack + ((dur - attack) * Math.log((gain * master) / threshold)) / Math.log(gain / 0.0001)
}
const THRESHOLD = 1e-3
// Mean frequency over [t0, t1] from interpolated rising zero crossings.
function meanFrequency(xs, t0, t1) {
  const crossings = []
  for (let i = Math.ceil(t0 * RATE); i < Math.floor(t1 * RATE); i++) {
    if (xs[i - 1] < 0 && xs[i] >= 0) crossings.push((i - 1 + -xs[i - 1] / (xs[i] - xs[i - 1])) / RATE)
  }
  assert.ok(crossings.length >= 3, `too few cycles between ${t0} and ${t1}`)
  return { hz: (crossings.length - 1) / (crossings.at(-1) - crossings[0]), from: crossings[0], to: crossings.at(-1) }
}
// Mean of an exponential glide f0 -> f1 over duration d, between t0 and t1 (tone time).
function expectedMean(f0, f1, d, t0, t1) {
  if (!f1 || f1 === f0) return f0
  const k = Math.log(f1 / f0) / d
  return (f0 * (Math.exp(k * t1) - Math.exp(k * t0))) / (k * (t1 - t0))
}

describe('sounds rendered by a real audio engine', () => {
  let site
  let browser
  let opened

  before(async () => {
    site = await serveDir(root, { fallback: null, routes: { '/harness.html': HARNESS } })
    browser = await launchBrowser()
    opened = await openPage(browser, site.url('/harness.html'), { initScript: offlineAudio, initArg: RATE })
  })
  after(async () => {
    await opened?.close()
    await browser?.close()
    await site?.close()
  })

  it('holds the sound table', async () => {
    assert.deepEqual(await opened.page.evaluate(async () => (await import('/src/audio/sfx.js')).SOUNDS), TABLE)
  })

  it('plays every effect of the table: audible, as long as its tones, peaking near its gains', async () => {
    for (const name of ['pop', 'tap', 'cheer', 'oops']) {
      const [samples] = await renderInPage(
        opened.page,
        `const m = await import('/src/audio/sfx.js?' + Math.random()); m.soundEnabled.value = true; m.playSfx(arg)`,
        name,
      )
      const tones = TABLE[name]
      const fade = Math.max(...tones.map((t) => fadeBelow(THRESHOLD, t, 0.012, MASTER)))
      const end = activeEnd(samples, THRESHOLD)
      assert.ok(Math.abs(end - fade) < 0.008, `${name}: fades out at ${end} s, envelope says ${fade}`)
      // Every oscillator stops 0.02 s after its tone.
      const stop = Math.max(...tones.map((t) => t.delay + t.dur)) + 0.02
      assert.equal(peak(samples.slice(Math.ceil((stop + 0.001) * RATE))), 0, `${name}: sound after ${stop} s`)
      const loudest = Math.max(...tones.map((t) => t.gain)) * MASTER
      const together = tones.reduce((s, t) => s + t.gain, 0) * MASTER
      const p = peak(samples)
      assert.ok(p > loudest * 0.85 && p < together * 1.02, `${name}: peak ${p}, loudest tone ${loudest}`)
    }
  })

  it('shapes each tone: its peak gain after the attack, and its frequency or glide', async () => {
    for (const [name, tones] of Object.entries(TABLE)) {
      for (const tone of tones) {
        const [samples] = await renderInPage(
          opened.page,
          `const m = await import('/src/audio/sfx.js')
           const ctx = new AudioContext(); const master = ctx.createGain()
           master.gain.value = m.MASTER_GAIN; master.connect(ctx.destination)
           m.scheduleTone(ctx, master, { ...arg, delay: 0 })`,
          tone,
        )
        const label = `${name} ${tone.type} ${tone.freq}`
        const p = peak(samples)
        assert.ok(Math.abs(p - tone.gain * MASTER) < tone.gain * MASTER * 0.08, `${label}: peak ${p}`)
        const at = peakTime(samples)
        assert.ok(at > 0.006 && at < 0.03, `${label}: peak at ${at} s, attack is 0.012 s`)
        // Two windows: just after the attack and towards the end of the tone.
        for (const [a, b] of [
          [0.012, 0.012 + tone.dur * 0.4],
          [tone.dur * 0.55, tone.dur * 0.97],
        ]) {
          const m = meanFrequency(samples, a, b)
          const want = expectedMean(tone.freq, tone.end, tone.dur, m.from, m.to)
          assert.ok(Math.abs(m.hz - want) < want * 0.03, `${label}: ${m.hz.toFixed(1)} Hz in [${a}, ${b}], want ${want.toFixed(1)}`)
        }
      }
    }
  })

  it('stays silent with the switch off, and for unknown names', async () => {
    const rendered = await renderInPage(
      opened.page,
      `const m = await import('/src/audio/sfx.js?' + Math.random()); m.soundEnabled.value = false; m.playSfx('pop')
       m.soundEnabled.value = true; m.playSfx('boom')`,
    )
    assert.ok(rendered.every((samples) => peak(samples) === 0))
  })

  it('chimes 880 Hz then 1174 Hz when the shell cannot speak', async () => {
    const page = (
      await openPage(browser, site.url('/harness.html'), {
        initScript: (rate) => {
          window.__SHELL_BRIDGE__ = { invoke: () => Promise.reject(new Error('TTS engine unavailable')) }
          window.__contexts = []
          window.AudioContext = class extends OfflineAudioContext {
            constructor() {
              super(1, Math.round(rate * 0.8), rate)
              window.__contexts.push(this)
            }
          }
        },
        initArg: RATE,
      })
    ).page
    const [samples] = await renderInPage(
      page,
      `const m = await import('/src/audio/speech.js'); m.speak('你好')
       for (let i = 0; i < 100 && !window.__contexts.length; i++) await new Promise((r) => setTimeout(r, 10))`,
    )
    assert.ok(Math.abs(peak(samples) - 0.22) < 0.22 * 0.08, `chime peak ${peak(samples)}`)
    const fade = fadeBelow(THRESHOLD, { gain: 0.22, dur: 0.3, delay: 0.28 }, 0.02, 1)
    assert.ok(Math.abs(activeEnd(samples, THRESHOLD) - fade) < 0.008, `chime fades out at ${activeEnd(samples)}, want ${fade}`)
    assert.equal(peak(samples.slice(Math.ceil((0.28 + 0.32 + 0.001) * RATE))), 0)
    assert.ok(Math.abs(meanFrequency(samples, 0.02, 0.2).hz - 880) < 880 * 0.01)
    assert.ok(Math.abs(meanFrequency(samples, 0.32, 0.5).hz - 1174) < 1174 * 0.01)
    await page.context().close()
  })
})
