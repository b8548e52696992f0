import { readFileSync } from 'node:fs'
import { fileURLToPath } from 'node:url'
import vm from 'node:vm'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const DEFAULT_VIEWPORT = 'width=device-width, initial-scale=1.0, maximum-scale=1.0, user-scalable=no, viewport-fit=cover'
const TV_VIEWPORT = 'width=1280, user-scalable=no, viewport-fit=cover'

// The one inline script of the entry page, exactly as it ships.
const indexHtml = readFileSync(fileURLToPath(import.meta.url).replace(/src\/platform\/tv\.test\.js$/, 'index.html'), 'utf8')
const inlineScripts = [...indexHtml.matchAll(/<script\b(?![^>]*\bsrc\s*=)[^>]*>([\s\S]*?)<\/script>/gi)].map((m) => m[1])
const HEAD_SCRIPT = new vm.Script(inlineScripts[0])

const DESKTOP = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Safari/537.36'
const PHONE = 'Mozilla/5.0 (Linux; Android 13; Pixel 7) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0 Mobile Safari/537.36'
const BOX = 'Mozilla/5.0 (Linux; Android 9; X96 Max) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/110.0 Safari/537.36'
const withToken = (token) => `Mozilla/5.0 (Linux; ${token}) AppleWebKit/537.36 (KHTML, like Gecko) Safari/537.36`
const UNREADABLE = Symbol('storage that throws')

// One device and page per row, with the verdicts of the head script, of the
// module on its own (no head script ran) and of the module after the head
// script (its data-tv on the root element).
const BASE = { ua: DESKTOP, search: '', stored: null, touch: 0, screen: [1920, 1080] }
const ROWS = [
  ['desktop', {}, [false, false, false]],
  ['?tv=1', { search: '?tv=1' }, [true, true, true]],
  ['tv=1 after another parameter', { search: '?x=2&tv=1' }, [true, true, true]],
  ['?tv=0: only the module forces it', { search: '?tv=0' }, [false, true, true]],
  ['?tv without a value', { search: '?tv' }, [false, true, true]],
  ['?atv=1 is another parameter', { search: '?atv=1' }, [false, false, false]],
  ['?tv=1 beats a stored "0"', { search: '?tv=1', stored: '0' }, [true, true, true]],
  ['?tv=0 beats a stored "0" in the module', { search: '?tv=0', stored: '0' }, [false, true, true]],
  ['stored "1"', { stored: '1' }, [true, true, true]],
  ['stored "0"', { stored: '0' }, [false, false, false]],
  ['Android box with a stored "0"', { ua: BOX, stored: '0' }, [false, false, false]],
  ['Android TV with a stored "0"', { ua: withToken('Android 11; Android TV'), stored: '0' }, [false, false, false]],
  ['Android phone', { ua: PHONE, touch: 5, screen: [412, 915] }, [false, false, false]],
  ['Android box, no touch, 1920x1080', { ua: BOX }, [true, true, true]],
  ['Android box, no touch, small screen', { ua: BOX, screen: [320, 470] }, [true, false, true]],
  ['Android, touch points absent', { ua: BOX, touch: undefined }, [true, false, true]],
  ['desktop with touch', { touch: 10 }, [false, false, false]],
  ['"AFT" with nothing after it', { ua: DESKTOP + ' AFT' }, [false, true, true]],
  ['unreadable storage, desktop', { stored: UNREADABLE }, [false, false, false]],
  ['unreadable storage, Android box', { ua: BOX, stored: UNREADABLE }, [true, true, true]],
  ['unreadable storage, ?tv=1', { search: '?tv=1', stored: UNREADABLE }, [true, true, true]],
  ...[
    'Android TV',
    'Leanback',
    'AFTMM Build/PS7233',
    'CrKey/1.56',
    'BRAVIA 4K GB',
    'PhilipsTV',
    'Web0S',
    'Tizen TV 5.0',
    'TizenTV',
    'SmartTV',
    'HbbTV/1.5.1',
    'googletv',
  ].map((token) => [`television user agent "${token}"`, { ua: withToken(token) }, [true, true, true]]),
].map(([name, device, verdicts]) => [name, { ...BASE, ...device }, verdicts])

function runHeadScript(device) {
  const attributes = {}
  const meta = { content: DEFAULT_VIEWPORT, setAttribute: (n, v) => n === 'content' && (meta.content = v) }
  const localStorage = {
    getItem(key) {
      if (device.stored === UNREADABLE) throw new Error('SecurityError')
      return key === 'pavoli.tv' ? device.stored : null
    },
  }
  const window = { location: { search: device.search }, localStorage }
  const context = vm.createContext({
    window,
    navigator: { userAgent: device.ua, maxTouchPoints: device.touch },
    document: {
      documentElement: { setAttribute: (n, v) => (attributes[n] = v) },
      querySelector: (s) => (s === 'meta[name="viewport"]' ? meta : null),
    },
  })
  HEAD_SCRIPT.runInContext(context)
  return { dataTv: attributes['data-tv'] ?? null, viewport: meta.content }
}

// Sets the happy-dom page up as the device.
function becomeDevice(device, { dataTv }) {
  history.replaceState(null, '', '/' + device.search)
  localStorage.clear()
  if (device.stored === UNREADABLE) {
    refuseStorage({ reads: true })
  } else if (device.stored !== null) {
    localStorage.setItem('pavoli.tv', device.stored)
  }
  if (dataTv) document.documentElement.setAttribute('data-tv', '1')
  else document.documentElement.removeAttribute('data-tv')
  vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(device.ua)
  vi.spyOn(navigator, 'maxTouchPoints', 'get').mockReturnValue(device.touch)
  vi.spyOn(screen, 'width', 'get').mockReturnValue(device.screen[0])
  vi.spyOn(screen, 'height', 'get').mockReturnValue(device.screen[1])
}

// Local and session storage that refuse writes (and reads, if asked), as in
// private modes; the real ones come back after each test.
function refuseStorage({ reads }) {
  const refusing = (real) => ({
    getItem: (key) => {
      if (reads) throw new Error('SecurityError')
      return real.getItem(key)
    },
    setItem: () => {
      throw new Error('QuotaExceededError')
    },
    removeItem: () => {
      throw new Error('QuotaExceededError')
    },
    clear: () => {},
  })
  const local = refusing(localStorage)
  const session = refusing(sessionStorage)
  vi.spyOn(window, 'localStorage', 'get').mockReturnValue(local)
  vi.spyOn(window, 'sessionStorage', 'get').mockReturnValue(session)
}

// Each fresh module set has its own focus retries; they are cancelled after
// each test, so that none fires once the test's document is gone.
const loadedNavigations = []
async function freshTv() {
  vi.resetModules()
  const tv = await import('./tv.js')
  loadedNavigations.push(await import('./remoteNavigation.js'))
  return tv
}

let reload
beforeEach(() => {
  reload = vi.spyOn(window.location, 'reload').mockImplementation(() => {})
  localStorage.clear()
  sessionStorage.clear()
  document.documentElement.removeAttribute('data-tv')
  document.body.className = ''
  document.head.innerHTML = `<meta name="viewport" content="${DEFAULT_VIEWPORT}">`
  document.body.innerHTML = ''
  history.replaceState(null, '', '/')
  Object.defineProperty(window, 'innerWidth', { value: 1280, configurable: true })
  Object.defineProperty(window, 'innerHeight', { value: 720, configurable: true })
  vi.spyOn(console, 'info').mockImplementation(() => {})
})
afterEach(() => {
  for (const navigation of loadedNavigations.splice(0)) navigation.cancelTvFocus()
  vi.useRealTimers()
})

describe('television detection: head script and module against one table', () => {
  it('the entry page has exactly one inline script', () => {
    expect(inlineScripts).toHaveLength(1)
  })

  it.each(ROWS)('%s', async (name, device, [head, alone, afterHead]) => {
    const headRun = runHeadScript(device)
    expect(headRun).toEqual(head ? { dataTv: '1', viewport: TV_VIEWPORT } : { dataTv: null, viewport: DEFAULT_VIEWPORT })

    const { detectTvMode } = await freshTv()
    becomeDevice(device, { dataTv: false })
    expect(detectTvMode()).toBe(alone)
    becomeDevice(device, { dataTv: head })
    expect(detectTvMode()).toBe(afterHead)
  })

  it('the head script ends silently and keeps the defaults when the page cannot be read', () => {
    const meta = { content: DEFAULT_VIEWPORT, setAttribute: () => (meta.content = 'changed') }
    const context = vm.createContext({ window: {}, document: { querySelector: () => meta } }) // no navigator
    expect(() => HEAD_SCRIPT.runInContext(context)).not.toThrow()
    expect(meta.content).toBe(DEFAULT_VIEWPORT)
  })
})

describe('switching television mode on', () => {
  it('sets the flag, data-tv and the body class once, and logs the reason with the device', async () => {
    const tv = await freshTv()
    expect(tv.isTvMode()).toBe(false)
    tv.enableTvMode('自动识别')
    tv.enableTvMode('原生转发按键')
    expect(tv.isTvMode()).toBe(true)
    expect(document.documentElement.getAttribute('data-tv')).toBe('1')
    expect(document.body.classList.contains('tv-mode')).toBe(true)
    expect(console.info).toHaveBeenCalledTimes(1)
    expect(console.info).toHaveBeenCalledWith('[tv] 电视模式已启用', '自动识别', {
      ua: navigator.userAgent,
      maxTouchPoints: navigator.maxTouchPoints,
      viewport: 1280,
      screen: `${screen.width}x${screen.height}`,
    })
    expect(reload).not.toHaveBeenCalled() // 1280 px wide already
  })

  const VIEWPORT_CASES = [
    // name, window width, has meta, session value, stored, storage throws -> [viewport, reloaded, stored after]
    ['wide window', 1024, true, null, null, false, [DEFAULT_VIEWPORT, false, null]],
    ['narrow window, first time', 960, true, null, null, false, [TV_VIEWPORT, true, '1']],
    ['narrow window, already reloaded this session', 960, true, '1', null, false, [TV_VIEWPORT, false, null]],
    ['narrow window, user switched it off', 960, true, null, '0', false, [TV_VIEWPORT, true, '0']],
    ['narrow window without a viewport declaration', 960, false, null, null, false, [null, false, null]],
    ['narrow window, storage unwritable', 960, true, null, null, true, [TV_VIEWPORT, false, null]],
  ]
  it.each(VIEWPORT_CASES)('viewport fix: %s', async (name, width, hasMeta, session, stored, throws, expected) => {
    Object.defineProperty(window, 'innerWidth', { value: width, configurable: true })
    if (!hasMeta) document.head.innerHTML = ''
    if (session) sessionStorage.setItem('pavoli.tvReloaded', session)
    if (stored) localStorage.setItem('pavoli.tv', stored)
    if (throws) refuseStorage({ reads: false })
    const tv = await freshTv()
    tv.fixTvViewport()
    const meta = document.querySelector('meta[name="viewport"]')
    expect([meta ? meta.content : null, reload.mock.calls.length === 1, localStorage.getItem('pavoli.tv')]).toEqual(expected)
    if (expected[1]) expect(sessionStorage.getItem('pavoli.tvReloaded')).toBe('1')
  })

  it('a second switch-on in the same browser session does not reload again', async () => {
    Object.defineProperty(window, 'innerWidth', { value: 960, configurable: true })
    ;(await freshTv()).enableTvMode('自动识别')
    expect(reload).toHaveBeenCalledTimes(1)
    ;(await freshTv()).enableTvMode('自动识别') // the reloaded page
    expect(reload).toHaveBeenCalledTimes(1)
  })

  it('the switch stores the choice and reloads, also when storage refuses', async () => {
    const tv = await freshTv()
    tv.setTvMode(true)
    expect(localStorage.getItem('pavoli.tv')).toBe('1')
    tv.setTvMode(false)
    expect(localStorage.getItem('pavoli.tv')).toBe('0')
    refuseStorage({ reads: true })
    tv.setTvMode(true)
    expect(reload).toHaveBeenCalledTimes(3)
  })
})

describe('remote keys', () => {
  // Key-downs reach the counter on the window, ahead of any page listener.
  const watchKeys = (tv) => {
    window.addEventListener('keydown', tv.noteRemoteKeyDown, true)
    return () => window.removeEventListener('keydown', tv.noteRemoteKeyDown, true)
  }
  const press = (init, injected = false) => {
    const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
    if (injected) {
      Object.defineProperty(event, '__remoteSynthetic', { value: true })
      Object.defineProperty(event, '__remoteKeyCode', { value: init.keyCode ?? 0 })
    }
    window.dispatchEvent(event)
    return event
  }

  const KEY_CASES = [
    // name, user agent, stored, key, injected -> reason or null
    ['injected key on a desktop', DESKTOP, null, { key: 'Enter', keyCode: 13 }, true, '原生转发按键'],
    ['injected OK by key code only', BOX, null, { key: '', keyCode: 23 }, true, '原生转发按键'],
    ['real arrow on an Android device', BOX, null, { key: 'ArrowDown', keyCode: 40 }, false, null],
    ['real arrow on a desktop', DESKTOP, null, { key: 'ArrowDown', keyCode: 40 }, false, null],
    ['letter on an Android device', BOX, null, { key: 'a', keyCode: 65 }, false, null],
    ['back key on an Android device', BOX, null, { key: 'GoBack', keyCode: 4 }, false, null],
    ['injected arrow on an Android box the user switched off', BOX, '0', { key: 'ArrowDown', keyCode: 40 }, true, null],
    ['injected key the user switched off', DESKTOP, '0', { key: 'ArrowUp', keyCode: 38 }, true, null],
  ]
  it.each(KEY_CASES)('%s', async (name, ua, stored, init, injected, reason) => {
    vi.spyOn(navigator, 'userAgent', 'get').mockReturnValue(ua)
    if (stored) localStorage.setItem('pavoli.tv', stored)
    const tv = await freshTv()
    const remove = watchKeys(tv)
    const event = press(init, injected)
    remove()
    expect(tv.isTvMode()).toBe(reason !== null)
    if (reason) expect(console.info).toHaveBeenCalledWith('[tv] 电视模式已启用', reason, expect.any(Object))
    expect(event.defaultPrevented).toBe(false) // counting never cancels a key
  })

  it('the diagnostics line counts and labels the keys and names the focus', async () => {
    vi.spyOn(navigator, 'maxTouchPoints', 'get').mockReturnValue(0)
    document.body.innerHTML = `
      <button id="b1">  小熊  出发啦 去看看吧</button>
      <a href="#/">链接</a>
      <button disabled>不行</button>
      <input type="hidden">`
    const boxes = { b1: 40, default: 40 }
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function () {
      const size = this.tagName === 'BODY' || this.tagName === 'HTML' ? 0 : boxes.default
      return { left: 0, top: 0, right: size, bottom: size, width: size, height: size, x: 0, y: 0 }
    })
    const tv = await freshTv()
    const remove = watchKeys(tv)
    expect(tv.tvDebugInfo()).toBe(
      '电视模式 关 · 原生按键桥 无 · 收到按键 0（原生 0 次） · 最近 - · 视口 1280×720 · 触摸点 0 · 可点元素 2 个 · 当前焦点 无',
    )
    press({ key: 'x', keyCode: 88 })
    tv.noteInjectedKeyDown()
    press({ key: 'ArrowRight', keyCode: 39 }, true)
    window.__pavoliRemoteKey = () => {}
    document.getElementById('b1').focus()
    expect(tv.tvDebugInfo()).toBe(
      '电视模式 开 · 原生按键桥 有 · 收到按键 2（原生 1 次） · 最近 ArrowRight(原生) · 视口 1280×720 · 触摸点 0 · 可点元素 2 个 · 当前焦点 button「小熊 出发啦 去」',
    )
    press({ key: '', keyCode: 4 })
    expect(tv.tvDebugInfo()).toContain('最近 code:4 ·')
    remove()
    delete window.__pavoliRemoteKey
  })
})
