// Remote-control navigation in Chromium, in television mode, with nothing but
// keys: signing in on the keypad, moving through the home page, opening a
// collection, starting a video, seeking and pausing, going back, turning the
// pages of a picture book, and the keys a native wrapper injects through
// window.__pavoliRemoteKey (the settings menu as a focus layer, OK clicking
// exactly once). Against the real family service and its demo content, plus
// a 30-second video of our own made with ffmpeg.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { openPage, waitFor } from './lib/browser.mjs'
import { addCollection, collectionIds, demoFamily, pageErrors, skipBrowser, sqlite, startPlayerSite } from './lib/player-fixture.mjs'
import { passParentsGate } from './lib/parents-gate.mjs'

const run = promisify(execFile)
const LONG = 'tv-long'
const LONG_FILE = 'media/demo/tv-long/ep.mp4'
const VIEWPORT = { width: 1280, height: 720 }
const RING = /rgb\(233, 172, 87\) 0px 0px 0px 10px/

// A 30 s video, first on the home page, so that seeks have room.
async function addContent(db) {
  const file = join(dirname(db), LONG_FILE)
  mkdirSync(dirname(file), { recursive: true })
  await run('ffmpeg', [
    '-loglevel', 'error', '-y',
    '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10:duration=30',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=30',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-b:a', '32k',
    '-movflags', '+faststart', '-shortest', file,
  ])
  await addCollection(db, {
    slug: LONG,
    title: '长长的一集',
    type: 'video',
    items: [
      { title: '三十秒', mediaType: 'video', url: '{media}/' + LONG_FILE, duration: 30 },
      { title: '再来三十秒', mediaType: 'video', url: '{media}/' + LONG_FILE, duration: 30 },
    ],
  })
  await sqlite(db, `UPDATE collections SET position = -1 WHERE slug = '${LONG}';`)
  return collectionIds(db, demoFamily)
}

// What holds the focus: its label, a few hooks and whether the ring shows.
const FOCUSED = () => {
  const el = document.activeElement
  if (!el || el === document.body) return null
  const r = el.getBoundingClientRect()
  return {
    label: (el.getAttribute('aria-label') || el.textContent).replace(/\s+/g, ' ').trim(),
    chip: el.dataset.chip ?? null,
    slug: el.dataset.slug ?? null,
    episode: el.dataset.episode ? Number(el.dataset.episode) : null,
    inMenu: !!el.closest('.home-menu'),
    cx: r.left + r.width / 2,
    cy: r.top + r.height / 2,
    ring: getComputedStyle(el).boxShadow,
  }
}
// The same once the focused element has stopped moving (smooth scrolling, the lift of a focused tile).
const SETTLED = () =>
  new Promise((resolve) => {
    const el = document.activeElement
    let last = null
    let frames = 0
    const step = () => {
      const r = el?.getBoundingClientRect()
      const still = !r || (last && r.top === last.top && r.left === last.left)
      if (still || ++frames > 90) resolve()
      else {
        last = r
        requestAnimationFrame(step)
      }
    }
    requestAnimationFrame(step)
  })
const focused = async (page) => {
  await page.evaluate(SETTLED)
  return page.evaluate(FOCUSED)
}
/** Waits until the focus satisfies `fn` (run in the page); returns the focus. */
const untilFocused = (page, fn) =>
  waitFor(page, `(() => { const f = (${FOCUSED})(); return f && (${fn})(f) ? f : null })()`, null, { timeout: 30000 })

/** Presses `key` until the focus satisfies `fn` (at most `max` presses); returns the focus. */
async function pressUntil(page, key, fn, max = 12) {
  for (let i = 0; i < max; i++) {
    const now = await focused(page)
    if (now && fn(now)) return now
    await page.keyboard.press(key)
  }
  const last = await focused(page)
  assert.ok(last && fn(last), `${key} ×${max} did not reach the wanted focus; at ${JSON.stringify(last)}`)
  return last
}

// The login keypad as rows and columns.
const KEYPAD = ['1', '2', '3', '4', '5', '6', '7', '8', '9', '清空', '0', '删除一位']
const cell = (label) => {
  const i = KEYPAD.indexOf(label)
  return i < 0 ? null : [Math.floor(i / 3), i % 3]
}

/** Walks the keypad with arrows to `label`, checking that every press moves exactly one key. */
async function walkKeypad(page, label) {
  const [tr, tc] = cell(label)
  for (let steps = 0; steps < 8; steps++) {
    const here = cell((await focused(page)).label)
    assert.ok(here, 'the focus stays on the keypad')
    const [r, c] = here
    if (r === tr && c === tc) return
    const [key, want] =
      tr < r ? ['ArrowUp', [r - 1, c]] : tr > r ? ['ArrowDown', [r + 1, c]] : tc < c ? ['ArrowLeft', [r, c - 1]] : ['ArrowRight', [r, c + 1]]
    await page.keyboard.press(key)
    assert.deepEqual(cell((await focused(page)).label), want, `${key} from ${KEYPAD[r * 3 + c]}`)
  }
  assert.fail(`did not reach ${label}`)
}

const hashIs = (page, pattern) => waitFor(page, (p) => new RegExp(p).test(location.hash), pattern.source, { timeout: 30000 })
const media = (page) =>
  page.evaluate(() => {
    const v = document.querySelector('video')
    return v && { paused: v.paused, time: v.currentTime, duration: v.duration }
  })

describe('remote-control navigation in a browser', { skip: skipBrowser }, () => {
  let fx, ids

  before(async () => {
    fx = await startPlayerSite({ prepare: addContent })
    ids = fx.ids
  })

  after(() => fx?.close())

  function open(path, { signedIn = true, local = {} } = {}) {
    return openPage(fx.browser, fx.site.url(path), {
      viewport: VIEWPORT,
      reducedMotion: 'reduce',
      initScript: (s) => {
        if (!sessionStorage.getItem('seeded')) {
          sessionStorage.setItem('seeded', '1')
          for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
        }
      },
      initArg: { ...(signedIn ? fx.storage : {}), ...local },
    })
  }

  it('signs in on the keypad, browses home and a collection, plays, seeks and goes back', async () => {
    const { page, errors, close } = await open('/?tv=1#/login', { signedIn: false })

    // Login: the focus starts on the keypad; every digit by arrows and a real OK.
    const start = await untilFocused(page, (f) => !!f.label)
    assert.match(start.ring, RING)
    await pressUntil(page, 'ArrowDown', (f) => cell(f.label) !== null, 4)
    for (const digit of fx.service.passcode) {
      await walkKeypad(page, digit)
      await page.keyboard.press('Enter') // the browser's own activation, once
    }
    assert.equal((await page.locator('.login-display').innerText()).trim(), fx.service.passcode)
    await pressUntil(page, 'ArrowDown', (f) => f.label.includes('进入星球'), 6)
    await page.keyboard.press('Enter')

    // Home: the "全部" chip after the list has come.
    await hashIs(page, /^#\/$/)
    let f = await untilFocused(page, (f) => f.chip === 'all')
    assert.match(f.ring, RING)
    f = await pressUntil(page, 'ArrowDown', (f) => !!f.slug, 6)
    f = await pressUntil(page, 'ArrowLeft', (f) => f.slug === LONG, 6)
    const first = f
    await page.keyboard.press('ArrowRight')
    f = await focused(page)
    assert.ok(f.slug && f.slug !== LONG && Math.abs(f.cy - first.cy) < 2 && f.cx > first.cx, 'right: the next tile on the row')
    await page.keyboard.press('ArrowLeft')
    assert.equal((await focused(page)).slug, LONG)
    await page.keyboard.press('Enter')

    // The collection page: its back button first, then down to the first episode.
    await hashIs(page, new RegExp(`^#/collection/${LONG}$`))
    await untilFocused(page, (f) => f.label === '返回' && !!document.activeElement.closest('.collection-page'))
    f = await pressUntil(page, 'ArrowDown', (f) => f.episode !== null, 6)
    assert.equal(f.episode, ids[LONG].episodes[0])
    assert.match(f.ring, RING)
    await page.keyboard.press('Enter')

    // The video: play/pause, then seeks of exactly 10 s within the bounds.
    await hashIs(page, new RegExp(`^#/play/${LONG}/${ids[LONG].episodes[0]}$`))
    await waitFor(page, () => (document.querySelector('video')?.currentTime ?? 0) > 0.3, null, { timeout: 30000 })
    await untilFocused(page, (f) => f.label === '返回' && !!document.activeElement.closest('.video-page'))
    await page.keyboard.press('MediaPlayPause')
    await waitFor(page, () => document.querySelector('video').paused, null, { timeout: 30000 })
    const t0 = (await media(page)).time
    // A seek sets the position at once; a second seek by anyone else would show too.
    const seek = async (key, want) => {
      await page.keyboard.press(key)
      await page.evaluate(() => new Promise((r) => setTimeout(r, 100)))
      const at = (await media(page)).time
      assert.ok(Math.abs(at - want) < 0.01, `${key}: at ${at}, wanted ${want}`)
    }
    await seek('ArrowRight', t0 + 10)
    await seek('ArrowRight', t0 + 20)
    const { duration } = await media(page)
    await seek('ArrowRight', duration - 0.25) // never past the end
    await seek('ArrowLeft', duration - 10.25)
    await seek('ArrowLeft', duration - 20.25)
    await seek('ArrowLeft', 0) // nor before the start
    assert.equal((await focused(page)).label, '返回', 'seeking leaves the focus where it was')
    await page.keyboard.press('MediaPlayPause')
    await waitFor(page, () => !document.querySelector('video').paused, null, { timeout: 30000 })

    // OK on the back button leads back to the collection, focused again.
    await page.keyboard.press('Enter')
    await hashIs(page, new RegExp(`^#/collection/${LONG}$`))
    await untilFocused(page, (f) => f.label === '返回' && !!document.activeElement.closest('.collection-page'))
    assert.equal(await page.locator('.video-page').count(), 0)
    assert.deepEqual(pageErrors(errors), [])
    await close()
  })

  it('turns the pages of a picture book with left and right; up and down move the focus', async () => {
    const book = ids['colors-book'].episodes[0]
    const { page, errors, close } = await open(`/?tv=1#/book/colors-book/${book}`)
    await waitFor(page, () => document.querySelector('.book-page')?.dataset.status === 'ready', null, { timeout: 30000 })
    const pill = () => page.locator('.book-header__pill').innerText()
    assert.match(await pill(), /^1 \/ \d+ 页$/)
    await untilFocused(page, (f) => f.label === '返回')
    await page.keyboard.press('ArrowRight')
    await waitFor(page, () => /^2 \//.test(document.querySelector('.book-header__pill').textContent.trim()), null, { timeout: 20000 })
    assert.equal((await focused(page)).label, '返回', 'the reader took the key; the focus stayed')
    // The next turn waits for the sheet to settle.
    await waitFor(page, () => !document.querySelector('.book-sheet'), null, { timeout: 20000 })
    await page.keyboard.press('ArrowLeft')
    await waitFor(page, () => /^1 \//.test(document.querySelector('.book-header__pill').textContent.trim()), null, { timeout: 20000 })
    await waitFor(page, () => !document.querySelector('.book-sheet'), null, { timeout: 20000 })
    await page.keyboard.press('ArrowDown')
    const f = await focused(page)
    assert.notEqual(f.label, '返回', 'down moved the focus')
    assert.match(f.ring, RING)
    assert.match(await pill(), /^1 \//, 'down turned no page')
    assert.deepEqual(pageErrors(errors), [])
    await close()
  })

  it('the music page: play/pause and seeks act on the audio element', async () => {
    const track = ids['bedtime-songs'].episodes[0]
    const { page, errors, close } = await open(`/?tv=1#/music/bedtime-songs/${track}`)
    const audio = () =>
      page.evaluate(() => {
        const a = document.querySelector('audio')
        return a && { paused: a.paused, time: a.currentTime, duration: a.duration }
      })
    await waitFor(page, () => !!document.querySelector('.music-engine audio'), null, { timeout: 30000 })
    await untilFocused(page, (f) => f.label === '返回')
    await page.keyboard.press('MediaPlayPause')
    await waitFor(page, () => document.querySelector('audio').currentTime > 0.2, null, { timeout: 30000 })
    await page.keyboard.press('MediaPlayPause')
    await waitFor(page, () => document.querySelector('audio').paused, null, { timeout: 30000 })
    const { duration } = await audio()
    await page.keyboard.press('ArrowRight') // a short song: to just before its end
    await waitFor(page, (d) => Math.abs(document.querySelector('audio').currentTime - (d - 0.25)) < 0.01, duration, { timeout: 30000 })
    await page.keyboard.press('ArrowLeft')
    await waitFor(page, () => document.querySelector('audio').currentTime === 0, null, { timeout: 30000 })
    assert.equal((await focused(page)).label, '返回')
    await page.keyboard.press('MediaPlayPause')
    await waitFor(page, () => !document.querySelector('audio').paused, null, { timeout: 30000 })
    assert.deepEqual(pageErrors(errors), [])
    await close()
  })

  it('keys injected by a native wrapper switch television mode on, stay inside the settings menu and click once', async () => {
    // A desktop page without ?tv: the wrapper's first key switches the mode on.
    const { page, errors, close } = await open('/?debug=1#/')
    await page.locator('.home-tile').first().waitFor({ timeout: 30000 })
    const inject = (type, key, code) => page.evaluate(([t, k, c]) => window.__pavoliRemoteKey(t, k, c), [type, key, code])
    const remote = async (key, code) => {
      await inject('keydown', key, code)
      await inject('keyup', key, code) // right after its key-down: no second move
    }
    assert.equal(await page.evaluate(() => document.body.classList.contains('tv-mode')), false)
    await remote('ArrowDown', 40)
    assert.equal(await page.evaluate(() => document.body.classList.contains('tv-mode')), true)
    // The first press focuses the start chip and takes one step down from it.
    const below = await focused(page)
    assert.ok(below && below.chip !== 'all', `one step below the start chip: ${JSON.stringify(below)}`)
    await remote('ArrowUp', 38)
    const above = await focused(page)
    assert.ok(above.cy < below.cy, 'up moved up')
    await page.locator('.tv-debug-badge').getByText(/最近 ArrowUp\(原生\)/).waitFor()

    // To the gear, and OK: the menu opens (a second click would close it again).
    let f = await focused(page)
    for (let i = 0; i < 4 && f.label !== '设置'; i++) {
      await remote('ArrowUp', 38)
      f = await focused(page)
    }
    for (let i = 0; i < 8 && f.label !== '设置'; i++) {
      await remote('ArrowRight', 39)
      f = await focused(page)
    }
    assert.equal(f.label, '设置')
    await remote('Enter', 13)
    await untilFocused(page, (f) => f.inMenu)
    assert.equal(await page.locator('.home-menu').count(), 1)
    const seen = new Set()
    for (const [key, code] of [['ArrowDown', 40], ['ArrowDown', 40], ['ArrowDown', 40], ['ArrowDown', 40], ['ArrowLeft', 37], ['ArrowUp', 38]]) {
      await remote(key, code)
      f = await focused(page)
      assert.ok(f.inMenu, `${key} stays inside the menu`)
      seen.add(f.label)
    }
    assert.ok(seen.size >= 2, 'the arrows move among the menu items')
    for (let i = 0; i < 8 && !f.label.includes('家长设置'); i++) {
      await remote('ArrowDown', 40)
      f = await focused(page)
    }
    await remote('', 23) // OK by its key code alone
    // The parents' gate takes the focus; a grown-up answers it, and the
    // corner's passcode change leads to the login page.
    await untilFocused(page, (f) => /^\d$/.test(f.label))
    await page.evaluate(passParentsGate)
    await hashIs(page, /^#\/parents$/)
    await page.locator('[data-parents-passcode]').click()
    await hashIs(page, /^#\/login$/)

    // The login page: an injected OK on a digit enters it exactly once.
    f = await untilFocused(page, (f) => /^\d$/.test(f.label))
    await remote('Enter', 13)
    assert.equal((await page.locator('.login-display').innerText()).trim(), f.label)
    // A direction that comes only as a key-up still moves the focus, once.
    await page.evaluate(() => new Promise((r) => setTimeout(r, 400)))
    await inject('keyup', 'ArrowDown', 40)
    const next = await focused(page)
    assert.ok(next.cy > f.cy && Math.abs(next.cx - f.cx) < 2, `key-up moved down: ${JSON.stringify(next)}`)
    assert.match(
      await page.locator('.tv-debug-badge').innerText(),
      /原生按键桥 有 · 收到按键 \d+（原生 \d+ 次）/,
    )
    assert.deepEqual(pageErrors(errors), [])
    await close()
  })

  it('with television mode switched off, injected keys neither switch it on nor move the focus', async () => {
    const { page, close } = await open('/#/login', { signedIn: false, local: { 'pavoli.tv': '0' } })
    await page.locator('.login-key').first().waitFor({ timeout: 30000 })
    for (const [key, code] of [['ArrowDown', 40], ['Enter', 13], ['ArrowRight', 39]]) {
      await page.evaluate(([k, c]) => window.__pavoliRemoteKey('keydown', k, c), [key, code])
    }
    assert.deepEqual(
      await page.evaluate(() => [document.body.classList.contains('tv-mode'), document.activeElement === document.body]),
      [false, true],
    )
    await close()
  })
})
