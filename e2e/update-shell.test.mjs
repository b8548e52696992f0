// The update flow in the real shell against the real family service with a
// published release: the dialog appears by itself on the login page, the
// update service finds the release on its feed, and this build (no package
// kind, no built-in public key) refuses to install it; the dialog goes back
// to its buttons.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { generateKeyPairSync, createHash, sign, randomBytes } from 'node:crypto'
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { launchShell } from './lib/shell.mjs'
import { startFamilyService } from './lib/family-service.mjs'

// A minisign signature file of `data` (prehashed), as Base64 text.
function minisignSignature(data) {
  const { privateKey } = generateKeyPairSync('ed25519')
  const keyId = randomBytes(8)
  const hash = createHash('blake2b512').update(data).digest()
  const sig = sign(null, hash, privateKey)
  const comment = 'timestamp:1\tfile:pavoli-kids.AppImage'
  const global = sign(null, Buffer.concat([sig, Buffer.from(comment)]), privateKey)
  const file =
    'untrusted comment: signature from minisign secret key\n' +
    Buffer.concat([Buffer.from('ED'), keyId, sig]).toString('base64') +
    `\ntrusted comment: ${comment}\n` +
    global.toString('base64') +
    '\n'
  return Buffer.from(file).toString('base64')
}

test('the shell offers a published update and refuses to install it without a package kind and key', async () => {
  const service = await startFamilyService({ demo: false })
  const profile = mkdtempSync(join(tmpdir(), 'pavoli-update-'))
  let shell
  try {
    const pkg = Buffer.concat([Buffer.from('\x7fELF'), randomBytes(4096)])
    mkdirSync(join(service.dataDir, 'releases'), { recursive: true })
    writeFileSync(join(service.dataDir, 'releases', 'pavoli-kids.AppImage'), pkg)
    writeFileSync(
      join(service.dataDir, 'releases.json'),
      JSON.stringify({
        releases: [
          {
            target: 'linux-x86_64',
            version: '0.2.0',
            notes: '新的星球\n更多故事',
            pub_date: '2026-12-16T08:00:00Z',
            url: `${service.baseUrl}/releases/pavoli-kids.AppImage`,
            signature: minisignSignature(pkg),
          },
        ],
      }),
    )

    shell = await launchShell({ profile })
    // The silent check runs 4 s after start, on the login page too.
    await shell.waitFor(`return !!document.querySelector('.update-card')`, { timeoutMs: 60000 })
    const card = await shell.eval(`return document.querySelector('.update-card').innerText`)
    assert.match(card, /星球有新礼物啦！/)
    assert.match(card, /v0\.2\.0 · 现在是 v0\.1\.31/)
    // The notes keep their line break.
    const notes = await shell.eval(
      `const n = document.querySelector('.update-notes'); return [n.textContent, getComputedStyle(n).whiteSpace]`,
    )
    assert.deepEqual(notes, ['新的星球\n更多故事', 'pre-line'])

    // The update service finds the release on its feed ...
    const found = await shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('updater.check', {})`)
    assert.equal(found.version, '0.2.0')
    assert.equal(found.currentVersion, '0.1.31')
    assert.equal(found.date, '2026-12-16T08:00:00Z')
    assert.equal(found.body, '新的星球\n更多故事')
    assert.equal(found.rawJson.url, `${service.baseUrl}/releases/pavoli-kids.AppImage`)
    assert.ok(Number.isInteger(found.rid) && found.rid > 0)

    // ... and this build installs nothing; the channel is ended either way.
    const outcome = await shell.evalAsync(
      `const b = window.__SHELL_BRIDGE__
       const messages = []
       let ended = false
       const id = b.registerCallback((m) => { if (m.end) ended = true; else messages.push(m.message) })
       let error = null
       try {
         await b.invoke('updater.downloadAndInstall', { onEvent: '__CHANNEL__:' + id, rid: arguments[0] })
       } catch (e) {
         error = String(e && e.message ? e.message : e)
       }
       for (let i = 0; i < 50 && !ended; i++) await new Promise((r) => setTimeout(r, 100))
       b.unregisterCallback(id)
       await b.invoke('resources.close', { rid: arguments[0] })
       return { error, messages, ended }`,
      found.rid,
    )
    assert.match(outcome.error ?? '', /cannot install updates/)
    assert.deepEqual(outcome.messages, [])
    assert.equal(outcome.ended, true)

    // "Update now" fails the same way: the progress area shows, then the
    // buttons come back, no message. (The buttons are there before the click
    // too, so the progress area must be seen in between.)
    await shell.eval(
      `window.__sawProgress = false
       new MutationObserver(() => { if (document.querySelector('.update-progress')) window.__sawProgress = true })
         .observe(document.body, { childList: true, subtree: true })
       document.querySelector('.update-now').click()
       return true`,
    )
    await shell.waitFor(`return window.__sawProgress`, { timeoutMs: 30000 })
    await shell.waitFor(
      `return !!document.querySelector('.update-now') && !document.querySelector('.update-progress')`,
      { timeoutMs: 30000 },
    )
    assert.ok(await shell.eval(`return !!document.querySelector('.update-card')`))
    // "Later" hides it.
    await shell.eval(`document.querySelector('.update-later').click(); return true`)
    await shell.waitFor(`return !document.querySelector('.update-card')`)
  } finally {
    if (shell) await shell.close()
    await service.stop()
    rmSync(profile, { recursive: true, force: true })
  }
})
