// The page's speech module inside the real shell: `speak` reaches the real
// speech-dispatcher (espeak-ng, audio captured to a file) and plays no chime;
// with no speech engine it plays the two-note chime instead.
//
// The speech code is bundled into the pages that use it and exports nothing
// there, so the test bundles src/audio/speech.js with its real imports (the
// page's bridge module) and runs it in the shell's page, where it finds the
// shell's bridge exactly as the packed page does.
import { test, before } from 'node:test'
import assert from 'node:assert/strict'
import { fileURLToPath } from 'node:url'
import { build } from 'vite'
import { launchShell } from './lib/shell.mjs'
import { speechCaptureProfile } from './lib/speech-capture.mjs'

const root = fileURLToPath(new URL('..', import.meta.url))
let speechModule = ''

before(async () => {
  const out = await build({
    configFile: false,
    root,
    logLevel: 'silent',
    build: {
      write: false,
      minify: false,
      target: 'es2020',
      lib: { entry: 'src/audio/speech.js', formats: ['iife'], name: '__pavoliSpeech' },
    },
  })
  const chunks = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).filter((c) => c.type === 'chunk')
  assert.equal(chunks.length, 1, 'the speech module bundles into one script')
  speechModule = chunks[0].code
})

// Records every AudioContext that makes sound (the page's button sounds set
// up a silent one of their own in idle time), its oscillators (frequencies
// set, start and stop times) and the module's "[speech]" console lines; then
// loads the speech module as window.__pavoliSpeech.
async function loadSpeechModule(shell) {
  await shell.eval(`
    const spy = (window.__speechSpy = { contexts: 0, oscillators: [], info: [], warn: [] })
    const sounding = new WeakSet()
    const Real = window.AudioContext
    window.AudioContext = class extends Real {
      createOscillator() {
        if (!sounding.has(this)) {
          sounding.add(this)
          spy.contexts += 1
        }
        const osc = super.createOscillator()
        const rec = { type: null, frequencies: [], start: null, stop: null }
        spy.oscillators.push(rec)
        const setValueAtTime = osc.frequency.setValueAtTime.bind(osc.frequency)
        osc.frequency.setValueAtTime = (v, t) => (rec.frequencies.push(v), setValueAtTime(v, t))
        const start = osc.start.bind(osc)
        osc.start = (t) => ((rec.type = osc.type), (rec.start = t), start(t))
        const stop = osc.stop.bind(osc)
        osc.stop = (t) => ((rec.stop = t), stop(t))
        return osc
      }
    }
    for (const level of ['info', 'warn']) {
      const original = console[level].bind(console)
      console[level] = (...args) => {
        if (String(args[0]).startsWith('[speech]')) spy[level].push(args.map(String).join(''))
        original(...args)
      }
    }`)
  await shell.eval(`${speechModule}\nwindow.__pavoliSpeech = __pavoliSpeech`)
}

const speechSpy = (shell) => shell.eval('return window.__speechSpy')
// Generous: the first speak waits for the engine to list its voices, which is slow on a busy machine.
const speechOutcome = (shell) =>
  shell.waitFor('const s = window.__speechSpy; return s.info.length + s.warn.length > 0 && s', { timeoutMs: 90000 })

test('speak("你好") in the shell is spoken by speech-dispatcher, with no chime', async () => {
  const capture = speechCaptureProfile()
  let shell
  try {
    shell = await launchShell({ profile: capture.dir, env: capture.env })
    // The engine connects on a worker at start-up; wait for it rather than race it.
    await shell.waitFor(`return window.__SHELL_BRIDGE__.invoke('speech.isInitialized')`, { timeoutMs: 30000 })
    await loadSpeechModule(shell)

    assert.equal(await shell.eval(`return window.__pavoliSpeech.speak('你好')`), null, 'speak returns at once, with nothing')
    const outcome = await speechOutcome(shell)
    assert.deepEqual(outcome.warn, [])
    assert.deepEqual(outcome.info, ['[speech] 原生语音已发声'])

    const audio = await capture.waitForAudio()
    assert.ok(audio.seconds > 0.3 && audio.seconds < 10, `spoken for ${audio.seconds} s`)
    assert.ok(audio.rms > 0.01, `rms ${audio.rms}`)
    assert.ok(audio.peak > 0.1, `peak ${audio.peak}`)

    const after = await speechSpy(shell)
    assert.equal(after.contexts, 0, 'no chime context was made')
    assert.deepEqual(after.oscillators, [])
    assert.ok(capture.daemons().length > 0, 'speech-dispatcher runs in the scratch profile')
  } finally {
    await shell?.close()
    await capture.dispose()
  }
})

test('with no speech engine, speak plays the chime instead, and again at once within the back-off', async () => {
  const capture = speechCaptureProfile()
  let shell
  try {
    // An explicit address where nothing listens: libspeechd does not autospawn for it.
    const env = { ...capture.env, SPEECHD_ADDRESS: `unix_socket:${capture.runtime}/nothing-here.sock` }
    shell = await launchShell({ profile: capture.dir, env })
    await loadSpeechModule(shell)

    await shell.eval(`window.__pavoliSpeech.speak('你好')`)
    const outcome = await speechOutcome(shell)
    assert.deepEqual(outcome.info, [])
    assert.equal(outcome.warn.length, 1)
    assert.match(outcome.warn[0], /^\[speech\] 系统语音不可用：(TTS engine unavailable|speech-dispatcher is not installed)/)

    const chime = await shell.waitFor('const s = window.__speechSpy; return s.oscillators.length >= 2 && s')
    assert.equal(chime.contexts, 1)
    assert.equal(chime.oscillators.length, 2)
    const [first, second] = chime.oscillators
    for (const [osc, frequency] of [
      [first, 880],
      [second, 1174],
    ]) {
      assert.equal(osc.type, 'sine')
      assert.deepEqual(osc.frequencies, [frequency])
      assert.ok(Math.abs(osc.stop - osc.start - 0.32) < 1e-6, `stops 0.32 s after it starts: ${JSON.stringify(osc)}`)
    }
    assert.ok(Math.abs(second.start - first.start - 0.28) < 1e-6, 'the second note follows 0.28 s later')

    // Within 30 s of the failure the service is skipped: the chime starts
    // before speak returns, and nothing more is logged.
    const during = await shell.eval(`window.__pavoliSpeech.speak('再见'); return window.__speechSpy`)
    assert.equal(during.oscillators.length, 4)
    assert.equal(during.contexts, 1, 'the chime context is reused')
    assert.equal(during.warn.length, 1)

    assert.deepEqual(capture.daemons(), [], 'no speech-dispatcher was spawned')
  } finally {
    await shell?.close()
    await capture.dispose()
  }
})
