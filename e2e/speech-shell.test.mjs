// speech.speak through the real speech-dispatcher with espeak-ng. The audio
// goes to a file: the shell runs with a scratch HOME whose speech-dispatcher
// configuration uses ALSA and whose ALSA default device is a file.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { spawnSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { launchShell, pollUntil, sleep } from './lib/shell.mjs'

const RATE = 22050 // espeak-ng's output: 16-bit mono

function scratchSpeechHome(profileDir) {
  const home = join(profileDir, 'home')
  const out = join(profileDir, 'speech.raw')
  mkdirSync(join(profileDir, 'config', 'speech-dispatcher'), { recursive: true })
  const conf = readFileSync('/etc/speech-dispatcher/speechd.conf', 'utf8') + '\nAudioOutputMethod "alsa"\n'
  writeFileSync(join(profileDir, 'config', 'speech-dispatcher', 'speechd.conf'), conf)
  mkdirSync(home, { recursive: true })
  writeFileSync(join(home, '.asoundrc'), `pcm.!default { type file; slave.pcm "null"; file "${out}"; format "raw" }\n`)
  const runtime = join(profileDir, 'run')
  mkdirSync(runtime, { recursive: true, mode: 0o700 })
  return { out, runtime }
}

// Seconds of audio and its RMS amplitude, as sox measures them.
function soxStat(file) {
  const r = spawnSync('sox', ['-t', 'raw', '-r', String(RATE), '-e', 'signed', '-b', '16', '-c', '1', file, '-n', 'stat'], {
    encoding: 'utf8',
  })
  const report = `${r.stdout}${r.stderr}`
  const value = (label) => Number(new RegExp(`${label}:\\s+([-0-9.e]+)`).exec(report)?.[1])
  return { seconds: value('Length \\(seconds\\)'), rms: value('RMS\\s+amplitude') }
}

const sizeOf = (file) => (existsSync(file) ? statSync(file).size : 0)

// Speaks and waits until the audio file has stopped growing. The engine keeps
// the sound device (the file) open between utterances and appends to it, so
// this utterance's audio is what was added.
async function speakToFile(shell, out, payload) {
  let from = sizeOf(out)
  const result = await shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('speech.speak', { payload: arguments[0] })`, payload)
  await pollUntil(() => sizeOf(out) !== from, { timeoutMs: 60000, what: 'audio in the file' })
  let last = -1
  let stable = 0
  await pollUntil(
    async () => {
      const size = sizeOf(out)
      if (size < from) from = 0 // the device was opened anew
      const speaking = await shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('speech.isSpeaking')`)
      stable = size === last && !speaking ? stable + 1 : 0
      last = size
      return stable >= 3
    },
    { timeoutMs: 60000, intervalMs: 400, what: 'the utterance to end' },
  )
  const part = join(dirname(out), `part-${from}.raw`)
  writeFileSync(part, readFileSync(out).subarray(from))
  return { result, audio: soxStat(part) }
}

test('speech.speak speaks through speech-dispatcher into the captured audio', async () => {
  const profileDir = mkdtempSync(join(tmpdir(), 'pavoli-speech-'))
  const { out, runtime } = scratchSpeechHome(profileDir)
  const shell = await launchShell({ profile: profileDir, env: { XDG_RUNTIME_DIR: runtime } })
  try {
    await shell.waitFor(`return true`)
    const normal = await speakToFile(shell, out, { text: '小朋友，你好！我们休息一下眼睛吧。', language: 'zh-CN', rate: 1, pitch: 1, volume: 1 })
    assert.equal(normal.result.success, true)
    assert.equal(typeof normal.result.utteranceId, 'string')
    assert.equal(normal.result.warning, undefined, 'a Mandarin voice is installed')
    assert.ok(normal.audio.seconds > 0.8, `spoken for ${normal.audio.seconds} s`)
    assert.ok(normal.audio.rms > 0.01, `rms ${normal.audio.rms}`)

    // Rate 9 is clamped to the engine's maximum rate: the same sentence is much shorter.
    const fast = await speakToFile(shell, out, { text: '小朋友，你好！我们休息一下眼睛吧。', language: 'zh-CN', rate: 9 })
    assert.ok(fast.audio.seconds < normal.audio.seconds * 0.6, `${fast.audio.seconds} s against ${normal.audio.seconds} s`)

    // A language with no voice falls back to the default voice, with a warning
    // (once the engine's voice list, read in the background, is known).
    const fallback = await pollUntil(
      async () => {
        const r = await shell.evalAsync(
          `return await window.__SHELL_BRIDGE__.invoke('speech.speak', { payload: { text: 'hello', language: 'xx-YY' } })`,
        )
        assert.equal(r.success, true)
        return r.warning ? r : null
      },
      { timeoutMs: 60000, intervalMs: 1000, what: 'the fallback warning' },
    )
    assert.match(fallback.warning, /default voice/)
    await shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('speech.stop')`)

    const refusals = await shell.evalAsync(`
      const speak = (payload) => window.__SHELL_BRIDGE__.invoke('speech.speak', { payload }).then(() => 'spoken', (e) => e.message)
      return [await speak({ text: '' }), await speak({ text: 'x', voiceId: 'a\\u0007b' }), await speak({ text: 'x', language: 'z'.repeat(36) })]`)
    assert.deepEqual(refusals, [
      'Text cannot be empty',
      'Invalid voice ID - control characters are not allowed',
      'Language code too long: 36 characters (maximum 35)',
    ])
  } finally {
    await shell.close()
    await sleep(200)
    rmSync(profileDir, { recursive: true, force: true })
  }
})

test('without a reachable speech engine the shell starts and speak fails cleanly', async () => {
  const profileDir = mkdtempSync(join(tmpdir(), 'pavoli-nospeech-'))
  // An address where no engine listens (an explicit address is never autospawned).
  const shell = await launchShell({ profile: profileDir, env: { SPEECHD_ADDRESS: 'unix_socket:/nonexistent/speechd.sock' } })
  try {
    const out = await shell.evalAsync(`
      const b = window.__SHELL_BRIDGE__
      const speak = await b.invoke('speech.speak', { payload: { text: '你好' } }).then(() => 'spoken', (e) => e.message)
      return { speak, version: await b.invoke('app.version') }`)
    assert.equal(out.version, '0.1.31')
    assert.match(out.speak, /speech-dispatcher is not installed|TTS engine unavailable/)
  } finally {
    await shell.close()
    rmSync(profileDir, { recursive: true, force: true })
  }
})

test('with no sound device the engine never reports the end, and nothing hangs', async () => {
  const profileDir = mkdtempSync(join(tmpdir(), 'pavoli-silent-'))
  const runtime = join(profileDir, 'run')
  mkdirSync(runtime, { recursive: true, mode: 0o700 })
  // The stock configuration, and no sound server in this runtime folder.
  const shell = await launchShell({ profile: profileDir, env: { XDG_RUNTIME_DIR: runtime } })
  try {
    const speak = (text) =>
      shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('speech.speak', { payload: { text: arguments[0], language: 'zh-CN' } })`, text)
    const first = await speak('你好')
    assert.equal(first.success, true)
    // Believed to be speaking for a short while at most, then not.
    await pollUntil(async () => !(await shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('speech.isSpeaking')`)), {
      timeoutMs: 30000,
      intervalMs: 500,
      what: 'speech.isSpeaking to turn false',
    })
    const second = await speak('再见')
    assert.equal(second.success, true)
    // Such a daemon may stop answering altogether (a cancel is where it was
    // seen to): every call still gets its answer within a bounded time.
    const timed = (call) =>
      shell.evalAsync(
        `const t0 = Date.now()
         const outcome = await window.__SHELL_BRIDGE__.invoke(...arguments[0]).then((v) => v, (e) => 'error: ' + e.message)
         return { outcome, ms: Date.now() - t0 }`,
        call,
      )
    for (const call of [['speech.stop'], ['speech.speak', { payload: { text: '还在吗' } }], ['speech.stop']]) {
      const { outcome, ms } = await timed(call)
      assert.ok(ms < 20000, `${call[0]} took ${ms} ms`)
      assert.ok(outcome === null || outcome?.success === true || outcome === 'error: TTS engine unavailable', JSON.stringify(outcome))
    }
    assert.equal(await shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('speech.isSpeaking')`), false)
  } finally {
    await shell.close()
    rmSync(profileDir, { recursive: true, force: true })
  }
})
