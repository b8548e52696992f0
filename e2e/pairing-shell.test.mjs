// Pairing the real shell with the real family service over https (its own
// certificate, on loopback here): refusals in words, the pairing kept by the
// shell, the pinned certificate, the policy from the pairing, signing in with
// the device's key, the parents' corner, unpairing, and a certificate that
// changes after pairing. Screenshots of the pairing screen and the corner.
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { existsSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { fileURLToPath } from 'node:url'
import { freePort, parentsPages, startFamilyService, writeSettingsFile } from './lib/family-service.mjs'
import { IDENTIFIER, launchShell, pollUntil, runShell } from './lib/shell.mjs'
import { passParentsGate } from './lib/parents-gate.mjs'

const buildDir = process.env.PAVOLI_BUILD_DIR
const missing = [
  !buildDir && 'PAVOLI_BUILD_DIR',
  buildDir && !existsSync(join(buildDir, 'family-service')) && 'family-service',
  buildDir && !existsSync(join(buildDir, 'pavoli-kids-test')) && 'pavoli-kids-test',
  !process.env.DISPLAY && 'a display (run under xvfb-run)',
].filter(Boolean)
const skip = missing.length ? 'needs ' + missing.join(', ') : false
const screenshots = fileURLToPath(new URL('./screenshots/', import.meta.url))

describe('pairing inside the shell', { skip }, () => {
  const passcode = '246810'
  let work, settingsFile, dataDir, httpsPort, service, shell

  async function startService() {
    service = await startFamilyService({ settingsFile, dataDir, demo: false, args: ['--listen', `https://127.0.0.1:${httpsPort}`] })
  }
  const parents = parentsPages(() => service)
  const parentsPage = parents.page
  const makeCode = parents.pairingCode

  const hash = () => shell.eval('return decodeURIComponent(location.hash)')
  const untilHash = (expected) => pollUntil(async () => (await hash()) === expected, { what: `route ${expected}` })
  const until = (script, what, ...args) => shell.waitFor(script, { args }).catch((e) => {
    throw new Error(`${what}: ${e.message}`)
  })
  const click = (selector) =>
    shell.eval('const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true', selector)
  const invoke = (command, args = {}) =>
    shell.evalAsync('try { return { ok: await __SHELL_BRIDGE__.invoke(arguments[0], arguments[1]) } } catch (e) { return { error: String(e?.message ?? e) } }', command, args)
  // After a pairing the page loads again for the new policy; this asks until the new document answers.
  async function untilPaired() {
    let state
    await pollUntil(async () => (state = (await invoke('pairing.state').catch(() => ({}))).ok)?.paired === true, {
      what: 'the pairing in force',
    })
    return state
  }
  const pairingFile = () => join(shell.profile.configHome, IDENTIFIER, 'pairing.json')

  // Types into the pairing form as a parent would (input events for Vue) and presses "连接".
  async function submitPairing(address, code) {
    await shell.eval(
      `const set = (el, v) => { el.value = v; el.dispatchEvent(new Event('input', { bubbles: true })) }
       set(document.querySelector('[data-pairing-address]'), arguments[0])
       set(document.querySelector('[data-pairing-code]'), arguments[1])
       document.querySelector('[data-pairing-connect]').click()`,
      address,
      code,
    )
  }
  const errorShown = (text) =>
    until('return document.querySelector("[data-pairing-error]")?.textContent.trim() === arguments[0]', `the message ${text}`, text)

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pavoli-pairing-shell-'))
    settingsFile = join(work, 'deployment.env')
    writeSettingsFile(settingsFile, await freePort())
    dataDir = join(work, 'data')
    execFileSync(join(buildDir, 'family-service'), ['family', 'add', '--data', dataDir, '--nickname', '配对之家', '--passcode', passcode])
    httpsPort = await freePort()
    await startService()
    shell = await launchShell()
  })
  after(async () => {
    await shell?.close()
    await service?.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  it('refuses in words, pairs with the right code, and keeps the pairing in the shell', async () => {
    const httpsBase = `https://127.0.0.1:${httpsPort}`
    // The router listens for address changes once its first navigation has settled.
    await untilHash('#/login')
    await shell.eval('location.hash = "#/pairing"')
    await until('return !!document.querySelector("[data-pairing-connect]")', 'the pairing page')
    mkdirSync(screenshots, { recursive: true })
    writeFileSync(join(screenshots, 'pairing-1280x800.png'), await shell.screenshot())

    // Plain http to a network address is refused before anything is sent.
    await submitPairing('http://192.168.1.5:8787', '123456')
    await errorShown('这个地址不安全，请用家长中心里以 https:// 开头的地址～')

    // A wrong code: the service's proof does not hold, nothing is stored.
    const code = await makeCode()
    const wrong = code.replace(/^./, (c) => String((Number(c) + 1) % 10))
    await submitPairing(httpsBase, wrong)
    await errorShown('配对码不对，或者这不是你家的服务器，请再核对一下～')
    assert.equal(existsSync(pairingFile()), false)
    assert.equal((await invoke('pairing.state')).ok.paired, false)

    // The right code: the page starts again at the login page with the pairing.
    await submitPairing(httpsBase, code)
    await untilHash('#/login')
    const state = await untilPaired()
    assert.equal(state.paired, true)
    assert.equal(state.serviceBaseUrl, httpsBase)
    assert.match(state.deviceKey, /^[0-9a-f]{64}$/)
    assert.match(state.certificateFingerprint, /^[0-9a-f]{64}$/)
    assert.equal(statSync(pairingFile()).mode & 0o777, 0o600)

    // The policy in force names the paired service.
    const printed = await runShell({ args: ['--print-page-policy'], profile: shell.profile.root })
    assert.match(printed.stdout, new RegExp(`connect-src [^;]*${httpsBase.replace(/[.:/]/g, '\\$&')}`))
  })

  it('signs in with the device key over the pinned certificate, and shows the parents corner', async () => {
    await until('return !!document.querySelector(".login-keypad button")', 'login keypad')
    await shell.eval(
      `const keys = [...document.querySelectorAll('.login-keypad button')]
       for (const d of arguments[0]) keys.find((b) => b.textContent.trim() === d).click()
       document.querySelector('.login-card .kid-button').click()`,
      passcode,
    )
    await untilHash('#/')
    // The gear is pressed once it is there: the address reads #/ while the login
    // page is still leaving, before the home page (and its gear) is in the page.
    await until(
      'if (document.querySelector("[role=menu]")) return true; document.querySelector(\'[aria-label="设置"]\')?.click(); return false',
      'menu',
    )
    await shell.eval('[...document.querySelectorAll("[role=menuitem]")].find((e) => e.textContent.includes("家长设置")).click()')
    await until('return !!document.querySelector("[data-gate-question]")', 'the parents gate')
    await shell.eval('return ' + passParentsGate)
    await untilHash('#/parents')
    await until('return document.querySelector("[data-parents-pairing]")?.textContent.includes("已配对")', 'the pairing line')
    writeFileSync(join(screenshots, 'parents-corner-1280x800.png'), await shell.screenshot())
  })

  it('goes back to pairing once the parents unpair the device', async () => {
    const { deviceId } = (await invoke('pairing.state')).ok
    assert.equal((await parentsPage(`/admin/parent/devices/${deviceId}/unpair`, {})).status, 200)
    await shell.eval('location.hash = "#/"; location.reload()')
    await untilHash('#/pairing')
    assert.equal((await invoke('pairing.state')).ok.paired, false)
    assert.equal(existsSync(pairingFile()), false)
  })

  it('refuses a certificate that changes after pairing', async () => {
    const code = await makeCode()
    await until('return !!document.querySelector("[data-pairing-connect]")', 'the pairing page')
    await submitPairing(`https://127.0.0.1:${httpsPort}`, code)
    await untilHash('#/login')
    await untilPaired()
    // The service starts again with a new self-signed certificate on the same address.
    await service.stop()
    rmSync(join(dataDir, 'tls'), { recursive: true, force: true })
    await startService()
    const sent = await shell.evalAsync(
      `try {
         const rid = await __SHELL_BRIDGE__.invoke('http.fetch', { clientConfig: { method: 'GET', url: arguments[0], headers: [], data: null } })
         await __SHELL_BRIDGE__.invoke('http.send', { rid })
         return 'sent'
       } catch (e) { return String(e?.message ?? e) }`,
      `https://127.0.0.1:${httpsPort}/api/public/time`,
    )
    assert.equal(sent, 'PAIRING_CERTIFICATE_CHANGED')
  })
})
