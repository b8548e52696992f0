// A new family service without the demo: "创建家庭" on the parents' page in Chromium and
// `family add` in a terminal both make a family a child can sign in to; "连接新设备" shows the
// address, the pairing code and the paired devices (screenshot at 1280x800).
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync, spawnSync } from 'node:child_process'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { buildDir, freePort, signatureHeaders, startFamilyService, writeSettingsFile } from './lib/family-service.mjs'
import { launchBrowser, screenshot } from './lib/browser.mjs'

const binary = join(buildDir(), 'family-service')
const tool = join(buildDir(), 'pair-proof-tool')
const skip = existsSync(binary) && existsSync(tool) ? false : 'needs PAVOLI_BUILD_DIR with family-service and pair-proof-tool'
const shots = join(dirname(fileURLToPath(import.meta.url)), 'screenshots')

describe('a first family', { skip }, () => {
  let work, service, browser, page, httpsPort

  const verify = (svc, passcode) =>
    fetch(svc.baseUrl + '/api/kids/verify', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json', ...signatureHeaders(svc.settings.PAVOLI_SIGNING_CONSTANT) },
      body: JSON.stringify({ passcode }),
    }).then(async (r) => ({ status: r.status, body: await r.json() }))

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pavoli-first-family-'))
    const settingsFile = join(work, 'deployment.env')
    writeSettingsFile(settingsFile, await freePort())
    httpsPort = await freePort()
    service = await startFamilyService({ settingsFile, demo: false, args: ['--listen', `https://127.0.0.1:${httpsPort}`] })
    browser = await launchBrowser()
    const context = await browser.newContext({
      viewport: { width: 1280, height: 800 },
      httpCredentials: { username: 'parent', password: service.settings.PAVOLI_PARENT_PASSWORD },
    })
    page = await context.newPage()
  })
  after(async () => {
    await browser?.close()
    await service?.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  test('创建家庭 on the parents\' page: the passcode is shown once and signs the child in', async () => {
    assert.match(service.output(), /还没有家庭/)
    await page.goto(service.baseUrl + '/admin/parent/families')
    await page.getByText('还没有家庭。', { exact: true }).waitFor()
    const form = page.locator('#create-family')
    await form.locator('input[name=nickname]').fill('  小满家 ')
    await form.locator('input[name=passcode]').fill('13579')
    await form.locator('input[name=dailyPlayMinutes]').fill('45')
    await form.locator('input[name=screenDistancePad]').fill('35')
    await form.getByRole('button', { name: '创建家庭' }).click()
    assert.equal(await page.locator('#new-passcode').textContent(), '13579')
    const r = await verify(service, '13579')
    assert.equal(r.status, 200)
    assert.equal(r.body.family.nickname, '小满家')
    assert.equal(r.body.family.dailyPlayMinutes, 45)
    assert.equal(r.body.family.screenDistancePad, 35)
    // Now the family's settings form is there and the create form is gone; the passcode is not on the page.
    await page.goto(service.baseUrl + '/admin/parent/families')
    assert.equal(await page.locator('#create-family').count(), 0)
    assert.doesNotMatch(await page.content(), /13579/)
  })

  test('family add in a terminal: a random passcode by default, a used one refused', () => {
    const dataDir = join(work, 'terminal')
    const made = execFileSync(binary, ['family', 'add', '--data', dataDir, '--nickname', '阿福家', '--daily-minutes', '30', '--distance', 'off'], { encoding: 'utf8' })
    assert.match(made, /家庭 #1「阿福家」已创建。\n孩子的口令：\d{6}（只显示这一次/)
    const again = spawnSync(binary, ['family', 'add', '--data', dataDir, '--nickname', '二号', '--passcode', /口令：(\d{6})/.exec(made)[1]], { encoding: 'utf8' })
    assert.equal(again.status, 1)
    assert.match(again.stderr, /这个口令已被其他家庭使用/)
    const bad = spawnSync(binary, ['family', 'add', '--data', dataDir, '--nickname', '三号', '--passcode', '12'], { encoding: 'utf8' })
    assert.equal(bad.status, 1)
    assert.match(bad.stderr, /口令应为 4 到 8 位数字/)
    const help = execFileSync(binary, ['family', '--help'], { encoding: 'utf8' })
    assert.match(help, /family add --data DIR --nickname NAME/)
    assert.match(help, /创建一个家庭/)
    assert.match(help, /Creates a family/)
  })

  test('连接新设备: the address, a code, the paired devices and 解除配对', async () => {
    await page.goto(service.baseUrl + '/admin/parent/families')
    await page.getByRole('link', { name: '连接新设备' }).click()
    await page.locator('code.address').first().waitFor()
    assert.deepEqual(await page.locator('code.address').allTextContents(), [`https://127.0.0.1:${httpsPort}`])
    await page.getByRole('button', { name: '生成配对码' }).click()
    const code = await page.locator('#code').textContent()
    assert.match(code, /^\d{6}$/)

    // A device pairs with it over loopback http (the client's half from the shell's own module).
    const start = JSON.parse(execFileSync(tool, ['start', code], { encoding: 'utf8' }))
    const post = (path, body) =>
      fetch(service.baseUrl + path, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) }).then((r) => r.json())
    const s = await post('/api/pair/start', { x: start.x, deviceName: '客厅的电脑', deviceClass: 'pc' })
    const half = JSON.parse(execFileSync(tool, ['finish', code, start.secret, s.y, '', s.serviceProof], { encoding: 'utf8' }))
    assert.equal(half.serviceProofOk, true)
    const device = await post('/api/pair/finish', { session: s.session, clientProof: half.clientProof })
    assert.match(device.deviceId, /^[0-9a-f]{24}$/)

    await page.goto(service.baseUrl + '/admin/parent/devices')
    await page.getByRole('button', { name: '生成配对码' }).click()
    await page.locator(`#device-${device.deviceId}`).getByText('客厅的电脑').waitFor()
    await screenshot(page, join(shots, 'parents-devices-1280x800.png'), { fullPage: true })

    await page.locator(`#device-${device.deviceId}`).getByRole('button', { name: '解除配对' }).click()
    await page.getByText('已解除配对').waitFor()
    assert.equal(await page.locator(`#device-${device.deviceId}`).count(), 0)
  })
})
