// The less used bridge commands against the real shell: the speech service's
// voice list, pause and resume, voice preview and utterance events through the
// real speech-dispatcher (audio captured to a file), and revealing a file in
// its folder (here the desktop handler for folders is a recording script).
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchShell, pollUntil } from './lib/shell.mjs'
import { speechCaptureProfile } from './lib/speech-capture.mjs'
import { recordingDesktopHandler } from './bridge-support.mjs'

const invoke = (shell, command, args = {}) =>
  shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke(arguments[0], arguments[1])`, command, args)
const outcome = (shell, command, args = {}) =>
  shell.evalAsync(
    `return await window.__SHELL_BRIDGE__.invoke(arguments[0], arguments[1]).then(() => 'resolved', (e) => e.message)`,
    command,
    args,
  )

test('speech: voices, preview, pause and resume, utterance events, background behaviour', async () => {
  const capture = speechCaptureProfile()
  const shell = await launchShell({ profile: capture.dir, env: capture.env })
  try {
    await pollUntil(() => invoke(shell, 'speech.isInitialized'), { timeoutMs: 60000, intervalMs: 500, what: 'the speech engine' })
    // A listener channel: every {index, message} the host sends is kept.
    await shell.evalAsync(`
      const b = window.__SHELL_BRIDGE__
      window.__speechEvents = []
      const id = b.registerCallback((m) => window.__speechEvents.push(m), false)
      await b.invoke('speech.registerListener', { onEvent: '__CHANNEL__:' + id })`)
    const events = () => shell.eval(`return window.__speechEvents.filter((m) => !m.end).map((m) => m.message)`)
    const waitForEvent = (type, utteranceId) =>
      pollUntil(async () => (await events()).some((e) => e.type === type && e.utteranceId === utteranceId), {
        timeoutMs: 60000,
        intervalMs: 300,
        what: `a "${type}" event for utterance ${utteranceId}`,
      })

    const voices = await invoke(shell, 'speech.getVoices')
    assert.ok(Array.isArray(voices) && voices.length > 0, 'the engine lists voices')
    for (const v of voices.slice(0, 50)) {
      assert.deepEqual(Object.keys(v).sort(), ['id', 'language', 'name', 'variant'])
      assert.equal(typeof v.id, 'string')
    }
    const chinese = voices.find((v) => /^(cmn|zh)/i.test(v.language) && v.variant === null)
    if (existsSync('/usr/bin/espeak-ng')) assert.ok(chinese, `a Chinese voice among ${voices.length}`)
    const voiceId = (chinese ?? voices[0]).id

    // The preview speaks the sample sentence with that voice, and the listener hears it start and end.
    const preview = await invoke(shell, 'speech.previewVoice', { voiceId })
    assert.equal(preview.success, true)
    assert.equal(preview.warning, undefined, 'the listed voice is installed')
    await waitForEvent('start', preview.utteranceId)
    await waitForEvent('end', preview.utteranceId)
    const audio = await capture.waitForAudio({ timeoutMs: 60000 })
    assert.ok(audio.seconds > 0.5 && audio.rms > 0.005, `captured ${audio.seconds} s, rms ${audio.rms}`)

    // A preview interrupts what is being spoken: the listener hears that utterance cancelled.
    const long = await invoke(shell, 'speech.speak', {
      payload: { text: '从前有一座山，山里有一座庙，庙里有一个老和尚在给小和尚讲故事。'.repeat(4), language: 'zh-CN' },
    })
    await waitForEvent('start', long.utteranceId)
    const next = await invoke(shell, 'speech.previewVoice', { voiceId, text: '你好' })
    await waitForEvent('cancel', long.utteranceId)
    await waitForEvent('end', next.utteranceId)

    // Pause and resume answer; a paused engine holds new utterances back, so a
    // new preview after a pause must still be spoken. (Pausing in the middle of
    // an utterance is not tried: with the file as sound device the engine's
    // output then never finishes.)
    assert.equal(await outcome(shell, 'speech.pause'), 'resolved')
    assert.equal(await outcome(shell, 'speech.resume'), 'resolved')
    assert.equal(await outcome(shell, 'speech.pause'), 'resolved')
    const again = await invoke(shell, 'speech.previewVoice', { voiceId, text: '再见' })
    await waitForEvent('end', again.utteranceId)

    assert.deepEqual(
      [
        await outcome(shell, 'speech.previewVoice', {}),
        await outcome(shell, 'speech.previewVoice', { voiceId: 'a\u0007b' }),
        await outcome(shell, 'speech.previewVoice', { voiceId, text: '' }),
        await outcome(shell, 'speech.setBackgroundBehavior', { behavior: 'pause' }),
        await outcome(shell, 'speech.setBackgroundBehavior', { behavior: 'continue' }),
        await outcome(shell, 'speech.setBackgroundBehavior', { behavior: 'sleep' }),
        await outcome(shell, 'speech.setBackgroundBehavior', {}),
        await outcome(shell, 'speech.registerListener', { onEvent: 'not a channel' }),
      ],
      [
        'Voice ID cannot be empty',
        'Invalid voice ID - control characters are not allowed',
        'Text cannot be empty',
        'resolved',
        'resolved',
        'invalid behavior: sleep (expected "continue" or "pause")',
        'missing argument `behavior`',
        'invalid argument `onEvent`: expected a channel',
      ],
    )
  } finally {
    await shell.close()
    await capture.dispose()
  }
})

test('opener.revealItemInDir opens the folder holding the file; relative and missing paths are refused', async () => {
  const profileDir = mkdtempSync(join(tmpdir(), 'pavoli-reveal-'))
  const revealed = recordingDesktopHandler(profileDir, { name: 'folders', mimeTypes: ['inode/directory'], arg: '%f' })
  const folder = join(profileDir, 'books', '绘本 1')
  mkdirSync(folder, { recursive: true })
  writeFileSync(join(folder, 'story.pdf'), '%PDF-1.4\n')
  // No session bus, so no file manager: the folder goes to the desktop's handler.
  const shell = await launchShell({ profile: profileDir, env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' } })
  try {
    const results = await shell.evalAsync(
      `const settle = (path) => window.__SHELL_BRIDGE__.invoke('opener.revealItemInDir', { path }).then(() => 'resolved', (e) => e.message)
       return [await settle(arguments[0]), await settle('books/story.pdf'), await settle(arguments[1]), await settle('')]`,
      join(folder, 'story.pdf'),
      join(folder, 'missing.pdf'),
    )
    assert.deepEqual(results, [
      'resolved',
      'invalid argument `path`: expected an absolute path, got "books/story.pdf"',
      `invalid argument \`path\`: no such file or folder: ${join(folder, 'missing.pdf')}`,
      'invalid argument `path`: expected a non-empty path',
    ])
    await pollUntil(() => revealed().length > 0, { timeoutMs: 20000, what: 'the folder handler to run' })
    assert.deepEqual(revealed(), [folder])
  } finally {
    await shell.close()
    rmSync(profileDir, { recursive: true, force: true })
  }
})
