// The real shell in a real window: start-up, the window's geometry, closing and exit statuses.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir, launchShell, runShell, isAlive, pollUntil, IDENTIFIER } from './lib/shell.mjs'

// Share of dark pixels (text, outlines, the mascot's eyes) in a PNG.
function darkShare(png) {
  const out = execFileSync('convert', ['png:-', '-colorspace', 'Gray', '-threshold', '40%', '-format', '%[fx:1-mean]', 'info:'], { input: png })
  return Number(out.toString())
}

const loginPlace = `return location.hash.startsWith('#/login') &&
  !!document.querySelector('#app') && document.querySelector('#app').innerText.trim().length > 0`

test('the window opens at 1024x720, shows the login place and cannot shrink below 420x640', async () => {
  const shell = await launchShell()
  try {
    assert.equal(shell.capabilities.browserName, 'pavoli-kids')
    assert.equal(shell.capabilities.browserVersion, '0.1.31')
    await shell.waitFor(loginPlace)
    // The login place is on the screen, not only in the document.
    await pollUntil(async () => darkShare(await shell.screenshot()) > 0.005, { what: 'the login place to be painted' })
    const rect = await shell.windowRect()
    assert.deepEqual([rect.width, rect.height], [1024, 720])
    // Centred on the 1280x800 screen.
    assert.deepEqual([rect.x, rect.y], [(1280 - 1024) / 2, (800 - 720) / 2])
    assert.equal(await shell.eval('return [innerWidth, innerHeight].join("x")'), '1024x720')

    await shell.setWindowRect({ width: 300, height: 200 })
    const small = await shell.windowRect()
    assert.deepEqual([small.width, small.height], [420, 640])
    await shell.setWindowRect({ width: 500, height: 900 })
    const resized = await shell.windowRect()
    assert.deepEqual([resized.width, resized.height], [500, 900])
    assert.equal(await shell.eval('return document.title'), '暖豆')
  } finally {
    await shell.close()
  }
})

test('two launches give two independent windows', async () => {
  const first = await launchShell()
  let second
  try {
    second = await launchShell()
    assert.notEqual(first.pid, second.pid)
    assert.ok(isAlive(first.pid) && isAlive(second.pid))
    // Each window has its own page; a change in one does not show in the other.
    await first.eval('document.body.dataset.which = "first"')
    assert.equal(await second.eval('return document.body.dataset.which ?? null'), null)
    await second.waitFor(loginPlace)
    await first.waitFor(loginPlace)
  } finally {
    await second?.close()
    await first.close()
  }
})

test('local storage lives in the per-user data folder and survives a restart', async () => {
  const profile = mkdtempSync(join(tmpdir(), 'pavoli-profile-'))
  try {
    const first = await launchShell({ profile })
    try {
      await first.eval(`localStorage.setItem('pavoli_sound', 'off-for-test')`)
    } finally {
      await first.close()
    }
    const second = await launchShell({ profile })
    try {
      assert.equal(await second.eval(`return localStorage.getItem('pavoli_sound')`), 'off-for-test')
      assert.ok(existsSync(join(second.profile.dataHome, IDENTIFIER)))
      assert.ok(existsSync(join(second.profile.cacheHome, IDENTIFIER)))
    } finally {
      await second.close()
    }
  } finally {
    rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 })
  }
})

test('closing the window ends the shell', async () => {
  const shell = await launchShell()
  try {
    assert.ok(shell.pid && isAlive(shell.pid))
    await shell.closeWindow()
    assert.equal(isAlive(shell.pid), false)
  } finally {
    await shell.close()
  }
})

test('closing the window exits with status 0', async () => {
  const r = await runShell({ args: ['--close-when-loaded'] })
  assert.equal(r.signal, null, r.stderr)
  assert.equal(r.code, 0, r.stderr)
})

test('--help prints the usage with status 0, an unknown option one line with status 2; no window opens', async () => {
  // Without a display a window could not even be tried: both answers come before it.
  const env = { DISPLAY: '', WAYLAND_DISPLAY: '' }
  for (const binary of [undefined, join(buildDir(), 'pavoli-kids')]) {
    const help = await runShell({ args: ['--help'], env, ...(binary && { binary }) })
    assert.equal(help.code, 0, help.stderr)
    assert.match(help.stdout, /^usage: pavoli-kids/)
    assert.equal(help.stderr, '')
    const bad = await runShell({ args: ['--no-such-option'], env, ...(binary && { binary }) })
    assert.equal(bad.code, 2)
    assert.equal(bad.stdout, '')
    assert.equal(bad.stderr, "pavoli-kids: unknown option '--no-such-option' (see --help)\n")
  }
})

test('a start-up failure exits with 101 and one line on standard error', async () => {
  // Without a display the window cannot be created.
  const r = await runShell({ env: { DISPLAY: '', WAYLAND_DISPLAY: '' } })
  assert.equal(r.code, 101)
  const lines = r.stderr.split('\n').filter((l) => l.length > 0)
  assert.equal(lines.length, 1, r.stderr)
  assert.match(lines[0], /^running the application failed: /)
})
