// Things that end with time or repetition: family tokens, upload tickets, and the throttling of
// wrong passcodes. The service runs with lifetimes of a few seconds (--token-ttl, --upload-ttl).
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir, freePort, startFamilyService, writeSettingsFile } from './lib/family-service.mjs'

const binary = join(buildDir(), 'family-service')
const skip = existsSync(binary) ? false : 'needs PAVOLI_BUILD_DIR with family-service'
const JPEG = Buffer.from('ffd8ffe000104a46494600010100000100010000ffd9', 'hex')
const sleep = (ms) => new Promise((r) => setTimeout(r, ms))
const dump = (dir) => execFileSync('sqlite3', ['-readonly', join(dir, 'family.db'), '.dump'], { encoding: 'utf8' })

describe('family service expiry and throttling', { skip }, () => {
  let service, work
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pavoli-fs-expiry-'))
    const settingsFile = join(work, 'deployment.env')
    writeSettingsFile(settingsFile, await freePort())
    service = await startFamilyService({ settingsFile, args: ['--token-ttl', '3', '--upload-ttl', '3'] })
  })
  after(async () => {
    await service?.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  test('an expired family token gets 401', async () => {
    const { token } = await service.login()
    const deadline = Date.now() + 30000
    let r
    do {
      await sleep(500)
      r = await service.api('/api/kids/collections', { token })
    } while (r.status === 200 && Date.now() < deadline)
    assert.equal(r.status, 401)
    assert.equal(r.body.statusMessage, 'UNAUTHORIZED')
    // A fresh login works again.
    const again = await service.login()
    assert.equal((await service.api('/api/kids/family', { token: again.token })).status, 200)
  })

  test('an expired upload ticket is refused and changes nothing', async () => {
    const { token } = await service.login()
    const ticket = (await service.api('/api/kids/snapshots/sign', { token })).body
    // Wait until the service's own clock has passed the ticket's end (bounded).
    for (let i = 0; i < 60; i++) {
      const now = (await service.api('/api/public/time', { sign: false })).body.now
      if (now > ticket.expiresAt) break
      await sleep(250)
    }
    const before = dump(service.dataDir)
    const form = new FormData()
    form.append('token', ticket.token)
    form.append('key', ticket.key)
    form.append('file', new Blob([JPEG], { type: 'image/jpeg' }), 'guard.jpg')
    const r = await fetch(ticket.uploadUrl, { method: 'POST', body: form })
    assert.equal(r.status, 401)
    assert.equal((await r.json()).statusMessage, 'UPLOAD_TOKEN_EXPIRED')
    assert.equal(dump(service.dataDir), before)
  })

  test('repeated wrong passcodes from one client are throttled', async () => {
    const attempt = (passcode) => service.api('/api/kids/verify', { method: 'POST', body: { passcode } })
    let r
    let wrong = 0
    for (; wrong < 20; wrong++) {
      r = await attempt(String(10000000 + wrong))
      if (r.status === 429) break
      assert.equal(r.body.statusMessage, 'INVALID_PASSCODE')
    }
    assert.equal(wrong, 10, 'ten wrong passcodes are allowed, the eleventh attempt is throttled')
    assert.equal(r.body.statusMessage, 'TOO_MANY_ATTEMPTS')
    assert.ok(Number(r.headers.get('retry-after')) > 0)
    // While throttled, even the right passcode is not checked.
    const right = await attempt(service.passcode)
    assert.equal(right.status, 429)
  })
})
