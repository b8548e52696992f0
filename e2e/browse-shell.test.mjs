// Login → home → collection inside the real shell, whose service calls go
// through the shell's HTTP service, against the real family service; inside
// the shell the pages also report their activity.
import assert from 'node:assert/strict'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { fileURLToPath } from 'node:url'
import { startFamilyService } from './lib/family-service.mjs'
import { launchShell, pollUntil } from './lib/shell.mjs'
import { activityLog, collectionIdOf, databaseFile } from './browse-fixture.mjs'
import { passParentsGate } from './lib/parents-gate.mjs'

const buildDir = process.env.PAVOLI_BUILD_DIR
const shellFetchSource = fileURLToPath(new URL('../src/api/shellFetch.js', import.meta.url))
const missing = [
  !buildDir && 'PAVOLI_BUILD_DIR',
  buildDir && !existsSync(join(buildDir, 'family-service')) && 'family-service',
  buildDir && !existsSync(join(buildDir, 'pavoli-kids-test')) && 'pavoli-kids-test',
  !existsSync(shellFetchSource) && "the shell's fetch adapter",
  !process.env.DISPLAY && 'a display (run under xvfb-run)',
].filter(Boolean)
const skip = missing.length ? 'needs ' + missing.join(', ') : false

describe('browsing inside the shell', { skip }, () => {
  let service, shell, db

  before(async () => {
    service = await startFamilyService()
    db = databaseFile(service.dataDir)
    shell = await launchShell()
  })

  after(async () => {
    await shell?.close()
    await service?.stop()
  })

  const hash = () => shell.eval('return decodeURIComponent(location.hash)')
  const untilHash = (expected) => pollUntil(async () => (await hash()) === expected, { what: `route ${expected}` })
  const until = (script, what, ...args) => shell.waitFor(script, { args }).catch((e) => {
    throw new Error(`${what}: ${e.message}`)
  })
  const click = (selector) =>
    shell.eval('const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true', selector)
  // A new route's address comes before its page: the old page leaves first and
  // the new one may still be loading. A button is pressed once it is there.
  const press = (selector, what) =>
    until('const el = document.querySelector(arguments[0]); if (!el) return false; el.click(); return true', what, selector)
  const textOf = (selector) => shell.eval('return document.querySelector(arguments[0])?.innerText ?? null', selector)
  const actions = async () => (await activityLog(db)).map((row) => row.split(' ')[0])

  it('signs in, browses home and a collection, and signs out', async () => {
    await untilHash('#/login')
    await until('return !!document.querySelector(".login-keypad button")', 'login keypad')

    // A wrong passcode first, then the right one, on the keypad.
    const wrong = service.passcode.replace(/.$/, (c) => String((Number(c) + 1) % 10))
    const type = (digits) =>
      shell.eval(
        `const keys = [...document.querySelectorAll('.login-keypad button')]
         for (const d of arguments[0]) keys.find((b) => b.textContent.trim() === d).click()`,
        digits,
      )
    await type(wrong)
    await click('.kid-button')
    await until(
      'return document.querySelector("[role=alert]").textContent === "口令好像不对，再问问爸爸妈妈吧～"',
      'wrong passcode message',
    )
    await click('[aria-label="清空"]')
    await type(service.passcode)
    await click('.kid-button')
    await untilHash('#/')
    await until('return document.querySelectorAll(".home-tile").length > 0', 'home tiles')
    assert.equal(await textOf('.home-header__name'), '嗨，豆豆！')
    assert.equal(await shell.eval('return history.state.back'), null)

    // Inside the shell the menu offers the update check.
    await click('[aria-label="设置"]')
    await until('return !!document.querySelector("[role=menu]")', 'menu')
    const entries = await shell.eval(
      'return [...document.querySelectorAll("[role=menuitem] .home-menu__title")].map((e) => e.textContent)',
    )
    assert.deepEqual(entries, ['按钮音效', '检查更新', '家长设置'])
    await click('.home-menu-backdrop')
    await until('return !document.querySelector("[role=menu]")', 'menu closed')

    // A collection through the shell's HTTP service, and back home by history.
    await click('.home-tile[data-slug="bobo-bear"]')
    await untilHash('#/collection/bobo-bear')
    await until('return document.querySelectorAll(".collection-tile[data-episode]").length === 3', 'episode tiles')
    assert.equal(await textOf('.collection-header__title'), '小熊波波的一天')
    const collectionId = await collectionIdOf(db, 'bobo-bear')
    await click('[aria-label="返回"]')
    await untilHash('#/')
    await until('return document.querySelectorAll(".home-tile").length > 0', 'home tiles again')

    // The parents' corner, behind the parents' gate: "换一个口令" there reports
    // "exit", ends the session and shows the login page.
    await click('[aria-label="设置"]')
    await until('return !!document.querySelector("[role=menu]")', 'menu')
    await shell.eval(
      '[...document.querySelectorAll("[role=menuitem]")].find((e) => e.textContent.includes("家长设置")).click()',
    )
    await until('return !!document.querySelector("[data-gate-question]")', 'the parents gate')
    await shell.eval('return ' + passParentsGate)
    await untilHash('#/parents')
    await press('[data-parents-passcode]', 'the passcode button of the parents\' corner')
    await untilHash('#/login')
    assert.equal(await shell.eval('return localStorage.getItem("pavoli_family_token")'), null)

    await pollUntil(async () => (await actions()).includes('exit'), { what: 'the exit report' })
    const log = await activityLog(db)
    assert.ok(log.includes(`view_collection ${collectionId} -`), log.join('\n'))
    // Once per start of the app, not per return home.
    assert.equal(log.filter((row) => row.startsWith('open_app')).length, 1, log.join('\n'))
  })
})
