// The family service's command line: clear errors for a bad data folder, a bad settings file and an
// occupied port, and data that persists across restarts.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir, freePort, startFamilyService, writeSettingsFile } from './lib/family-service.mjs'

const binary = join(buildDir(), 'family-service')
const skip = existsSync(binary) ? false : 'needs PAVOLI_BUILD_DIR with family-service'

// Runs the binary to its end (killed after 30 s) and gives {code, out}.
function run(args) {
  return new Promise((resolve) => {
    const child = spawn(binary, args, { stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    child.stdout.on('data', (d) => (out += d))
    child.stderr.on('data', (d) => (out += d))
    const timer = setTimeout(() => child.kill('SIGKILL'), 30000)
    child.on('exit', (code, signal) => {
      clearTimeout(timer)
      resolve({ code, signal, out })
    })
  })
}

describe('family service command line', { skip }, () => {
  let work, settingsFile, port
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pavoli-fs-cli-'))
    settingsFile = join(work, 'deployment.env')
    port = await freePort()
    writeSettingsFile(settingsFile, port)
  })
  after(() => rmSync(work, { recursive: true, force: true }))

  test('refuses bad arguments, settings and data folders with a clear message', async () => {
    const notAFolder = join(work, 'file')
    writeFileSync(notAFolder, 'x')
    const badSettings = join(work, 'bad.env')
    writeFileSync(badSettings, readFileSync(settingsFile, 'utf8').replace(/^PAVOLI_SIGNING_CONSTANT=.*$/m, 'PAVOLI_SIGNING_CONSTANT=short'))
    const garbled = join(work, 'garbled.env')
    writeFileSync(garbled, readFileSync(settingsFile, 'utf8') + 'not a setting\n')
    const listen = `127.0.0.1:${port}`
    const cases = [
      [[], 2, /--settings、--data 和 --listen 都是必需的/],
      [['--settings', settingsFile, '--data', join(work, 'd'), '--listen', 'nowhere'], 2, /--listen 地址不对：nowhere/],
      [['--settings', join(work, 'missing.env'), '--data', join(work, 'd'), '--listen', listen], 1, /无法读取设置文件 .*missing\.env/],
      [['--settings', badSettings, '--data', join(work, 'd'), '--listen', listen], 1, /PAVOLI_SIGNING_CONSTANT 应为 64 位小写十六进制数字/],
      [['--settings', garbled, '--data', join(work, 'd'), '--listen', listen], 1, /garbled\.env：第 \d+ 行不是 KEY=VALUE/],
      [['--settings', settingsFile, '--data', notAFolder, '--listen', listen], 1, /数据文件夹 .*file 不是文件夹/],
      [['--settings', settingsFile, '--data', join(notAFolder, 'sub'), '--listen', listen], 1, /无法创建数据文件夹/],
    ]
    for (const [args, code, message] of cases) {
      const r = await run(args)
      assert.equal(r.code, code, `${args.join(' ')}: ${r.out}`)
      assert.match(r.out, message)
    }
  })

  test('an occupied port is reported', async () => {
    const blocker = createServer()
    const busy = await new Promise((res) => blocker.listen(0, '127.0.0.1', () => res(blocker.address().port)))
    try {
      const r = await run(['--settings', settingsFile, '--data', join(work, 'busy'), '--listen', `127.0.0.1:${busy}`])
      assert.equal(r.code, 1)
      assert.match(r.out, new RegExp(`无法监听 http://127\\.0\\.0\\.1:${busy}：.*(in use|Address)`, 'i'))
    } finally {
      blocker.close()
    }
  })

  test('data persists across restarts; the demo passcode is renewed, tokens stay valid', async () => {
    const dataDir = join(work, 'persist')
    mkdirSync(dataDir)
    const first = await startFamilyService({ settingsFile, dataDir })
    const { token } = await first.login()
    const ticket = (await first.api('/api/kids/snapshots/sign', { token })).body
    const form = new FormData()
    form.append('token', ticket.token)
    form.append('key', ticket.key)
    form.append('file', new Blob([Buffer.from('ffd8ffe0000000ffd9', 'hex')]), 'guard.jpg')
    assert.equal((await fetch(ticket.uploadUrl, { method: 'POST', body: form })).status, 200)
    assert.equal((await first.api('/api/kids/snapshots', { method: 'POST', token, body: { key: ticket.key, kind: 'pause', distanceCm: 22, deviceClass: 'pad' } })).status, 200)
    const collections = (await first.api('/api/kids/collections', { token })).body
    await first.stop()

    const second = await startFamilyService({ settingsFile, dataDir })
    try {
      assert.match(second.passcode, /^\d{6}$/)
      assert.deepEqual((await second.api('/api/kids/collections', { token })).body, collections)
      const html = await (await fetch(second.baseUrl + '/admin/parent/families', { headers: { Authorization: second.parentsAuth } })).text()
      assert.match(html, /22 厘米 · pad/)
      assert.equal((await second.api('/api/kids/verify', { method: 'POST', body: { passcode: second.passcode } })).status, 200)
      if (second.passcode !== first.passcode) {
        const old = await second.api('/api/kids/verify', { method: 'POST', body: { passcode: first.passcode } })
        assert.equal(old.body.statusMessage, 'INVALID_PASSCODE')
      }
    } finally {
      await second.stop()
    }
  })
})
