// Pairing a device with the real family service: the code's proof (the client's half run by
// pair-proof-tool, the same module the shell uses), its rules (one use, three tries, ten minutes),
// signing with the device's own key, unpairing, and the https listener's certificate.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { createHash, X509Certificate } from 'node:crypto'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { request as httpsRequest } from 'node:https'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir, freePort, parentsPages, signatureHeaders, startFamilyService, writeSettingsFile } from './lib/family-service.mjs'

const binary = join(buildDir(), 'family-service')
const tool = join(buildDir(), 'pair-proof-tool')
const skip = existsSync(binary) && existsSync(tool) ? false : 'needs PAVOLI_BUILD_DIR with family-service and pair-proof-tool'

const proofTool = (...args) => JSON.parse(execFileSync(tool, args, { encoding: 'utf8' }))

// A JSON request over http, or over https accepting any certificate and reporting the one it saw.
function call(url, { method = 'GET', body, headers = {} } = {}) {
  const u = new URL(url)
  if (u.protocol === 'http:') {
    return fetch(url, { method, headers: { 'Content-Type': 'application/json', ...headers }, body: body && JSON.stringify(body) })
      .then(async (r) => ({ status: r.status, body: await r.json().catch(() => null), fingerprint: '' }))
  }
  return new Promise((resolve, reject) => {
    const data = body ? Buffer.from(JSON.stringify(body)) : null
    const req = httpsRequest(url, { method, agent: false, rejectUnauthorized: false, headers: { 'Content-Type': 'application/json', ...headers } }, (res) => {
      const raw = res.socket.getPeerCertificate()?.raw
      const chunks = []
      res.on('data', (c) => chunks.push(c))
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8')
        let parsed = null
        try { parsed = JSON.parse(text) } catch {}
        resolve({ status: res.statusCode, body: parsed, fingerprint: raw ? createHash('sha256').update(raw).digest('hex') : '' })
      })
    })
    req.on('error', reject)
    req.end(data)
  })
}

// The client's whole exchange; `seenFingerprint` is the certificate the client believes it talks to.
async function pair(base, code, { seenFingerprint, deviceName = '客厅电脑', finishWith } = {}) {
  const start = proofTool('start', code)
  const s = await call(base + '/api/pair/start', { method: 'POST', body: { x: start.x, deviceName, deviceClass: 'pc' } })
  if (s.status !== 200) return { start: s }
  const fp = seenFingerprint ?? s.fingerprint
  const half = proofTool('finish', code, start.secret, s.body.y, fp, s.body.serviceProof)
  if (!half.serviceProofOk && !finishWith) return { start: s, proofOk: false }
  const f = await call(base + '/api/pair/finish', { method: 'POST', body: { session: s.body.session, clientProof: finishWith ?? half.clientProof } })
  return { start: s, proofOk: half.serviceProofOk, finish: f }
}

describe('pairing with the family service', { skip }, () => {
  let work, service, httpsBase
  const passcode = '246810'

  const parents = parentsPages(() => service)
  const parentsPage = parents.page
  const makeCode = parents.pairingCode
  function signed(deviceId, key, extra = {}) {
    return { ...signatureHeaders(key), ...(deviceId ? { 'X-Device-Id': deviceId } : {}), ...extra }
  }

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pavoli-pairing-'))
    const settingsFile = join(work, 'deployment.env')
    writeSettingsFile(settingsFile, await freePort())
    const dataDir = join(work, 'data')
    execFileSync(binary, ['family', 'add', '--data', dataDir, '--nickname', '配对之家', '--passcode', passcode])
    const httpsPort = await freePort()
    httpsBase = `https://127.0.0.1:${httpsPort}`
    service = await startFamilyService({ settingsFile, dataDir, demo: false, args: ['--listen', `https://127.0.0.1:${httpsPort}`] })
  })
  after(async () => {
    await service?.stop()
    rmSync(work, { recursive: true, force: true })
  })

  test('a right code pairs once; the device signs with its own key; unpairing refuses it at once', async () => {
    const code = await makeCode()
    const r = await pair(service.baseUrl, code)
    assert.equal(r.proofOk, true)
    assert.equal(r.finish.status, 200, JSON.stringify(r.finish.body))
    const d = r.finish.body
    assert.match(d.deviceKey, /^[0-9a-f]{64}$/)
    assert.equal(d.serviceBaseUrl, service.baseUrl)
    assert.deepEqual(d.mediaOrigins, [service.baseUrl])
    assert.deepEqual(d.uploadOrigins, [service.baseUrl])
    assert.equal(d.certificateFingerprint, '') // loopback http

    // The code is used up.
    assert.equal((await pair(service.baseUrl, code)).start.status, 410)

    const verify = (headers) => call(service.baseUrl + '/api/kids/verify', { method: 'POST', body: { passcode }, headers })
    const ok = await verify(signed(d.deviceId, d.deviceKey))
    assert.equal(ok.status, 200, JSON.stringify(ok.body))
    const ticket = await call(service.baseUrl + '/api/kids/snapshots/sign', { headers: signed(d.deviceId, d.deviceKey, { Authorization: 'Bearer ' + ok.body.token }) })
    assert.ok(ticket.body.uploadUrl.startsWith(d.serviceBaseUrl + '/'), ticket.body.uploadUrl)
    // The device's id with the service's constant is not its signature; without the id the constant still works.
    assert.equal((await verify(signed(d.deviceId, service.settings.PAVOLI_SIGNING_CONSTANT))).body.statusMessage, 'INVALID_SIGNATURE')
    assert.equal((await verify(signed(null, service.settings.PAVOLI_SIGNING_CONSTANT))).status, 200)

    const page = await parentsPage('/admin/parent/devices')
    assert.match(page.html, /客厅电脑/)
    assert.equal((await parentsPage(`/admin/parent/devices/${d.deviceId}/unpair`, {})).status, 200)
    for (const id of [d.deviceId, '0123456789abcdef01234567', 'not-an-id']) {
      const refused = await verify(signed(id, d.deviceKey))
      assert.equal(refused.status, 401, id)
      assert.equal(refused.body.code, 'DEVICE_UNPAIRED')
    }
    assert.doesNotMatch((await parentsPage('/admin/parent/devices')).html, /客厅电脑/)
  })

  test('wrong codes: each costs a try, a wrong proof is refused, the third kills the code', async () => {
    const code = await makeCode()
    const wrong = code === '000000' ? '000001' : '000000'
    const first = await pair(service.baseUrl, wrong, { finishWith: 'ab'.repeat(32) })
    assert.equal(first.proofOk, false) // the client sees at once that the service does not know its code
    assert.equal(first.finish.status, 403)
    assert.equal(first.finish.body.code, 'PAIRING_CODE_WRONG')
    for (let i = 0; i < 2; i++) assert.equal((await pair(service.baseUrl, wrong)).proofOk, false)
    const late = await pair(service.baseUrl, code)
    assert.equal(late.start.status, 410)
    assert.equal(late.start.body.code, 'PAIRING_CODE_EXPIRED')
    assert.match((await parentsPage('/admin/parent/devices')).html, /现在没有可用的配对码/)
  })

  test('an expired code, a replaced code and an unknown session are refused', async () => {
    const old = await makeCode()
    const code = await makeCode() // replaces the first
    if (old !== code) assert.equal((await pair(service.baseUrl, old)).proofOk, false)
    execFileSync('sqlite3', [join(service.dataDir, 'family.db'), 'UPDATE pairing_codes SET expires_at = 1'])
    assert.equal((await pair(service.baseUrl, code)).start.status, 410)
    const unknown = await call(service.baseUrl + '/api/pair/finish', { method: 'POST', body: { session: 'f'.repeat(32), clientProof: 'a'.repeat(64) } })
    assert.equal(unknown.status, 410)
    const bad = await call(service.baseUrl + '/api/pair/start', { method: 'POST', body: { x: 'AAAA', deviceClass: 'pc' } })
    assert.equal(bad.status, 400)
  })

  test('over https the pairing binds the served certificate, which the answer names', async () => {
    const served = (await call(httpsBase + '/api/public/time')).fingerprint
    assert.match(served, /^[0-9a-f]{64}$/)
    // A client that saw another certificate (a machine in the middle) cannot make the proofs match.
    const code = await makeCode()
    assert.equal((await pair(httpsBase, code, { seenFingerprint: 'e'.repeat(64) })).proofOk, false)
    const r = await pair(httpsBase, code)
    assert.equal(r.proofOk, true)
    assert.equal(r.finish.status, 200, JSON.stringify(r.finish.body))
    assert.equal(r.finish.body.certificateFingerprint, served)
    assert.equal(r.finish.body.serviceBaseUrl, httpsBase)
    assert.equal(new X509Certificate(r.finish.body.certificatePem).fingerprint256.replaceAll(':', '').toLowerCase(), served)
    // The parents' page names the certificate too.
    assert.match((await parentsPage('/admin/parent/devices')).html, new RegExp(served))
  })
})
