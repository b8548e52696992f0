import { afterEach, describe, expect, it, vi } from 'vitest'
import { BridgeChannel } from './bridge.js'
import SCRIPT from '../../shell/bridge/bridge.inject.js?raw'

// A stand-in for the shell's bridge object that lets the test play the host.
function fakeHost() {
  const callbacks = new Map()
  let next = 5
  return {
    callbacks,
    registerCallback: vi.fn((fn) => {
      const id = next++
      callbacks.set(id, fn)
      return id
    }),
    unregisterCallback: vi.fn((id) => callbacks.delete(id)),
    send(id, data) {
      return callbacks.get(id)(data)
    },
  }
}

describe('BridgeChannel', () => {
  it('hands messages on in index order and unregisters after the end', () => {
    const host = fakeHost()
    const seen = []
    const channel = new BridgeChannel((m) => seen.push(m), host)
    expect(JSON.stringify({ onEvent: channel })).toBe('{"onEvent":"__CHANNEL__:5"}')

    host.send(5, { index: 2, message: 'c' })
    expect(seen).toEqual([])
    host.send(5, { index: 0, message: 'a' })
    expect(seen).toEqual(['a'])
    host.send(5, { index: 1, message: 'b' })
    expect(seen).toEqual(['a', 'b', 'c'])
    expect(host.unregisterCallback).not.toHaveBeenCalled()
    host.send(5, { index: 3, end: true })
    expect(host.unregisterCallback).toHaveBeenCalledWith(5)
    expect(channel.closed).toBe(true)
  })

  it('waits for late messages when the end marker comes first', () => {
    const host = fakeHost()
    const seen = []
    new BridgeChannel((m) => seen.push(m), host)
    host.send(5, { index: 2, end: true })
    host.send(5, { index: 1, message: 1 })
    expect(host.unregisterCallback).not.toHaveBeenCalled()
    host.send(5, { index: 0, message: 0 })
    expect(seen).toEqual([0, 1])
    expect(host.unregisterCallback).toHaveBeenCalledTimes(1)
  })

  it('keeps delivering when the handler throws, and rethrows afterwards', () => {
    const host = fakeHost()
    const seen = []
    new BridgeChannel((m) => {
      seen.push(m)
      if (m === 'bad') throw new Error('handler broke')
    }, host)
    host.send(5, { index: 1, message: 'after' })
    expect(() => host.send(5, { index: 0, message: 'bad' })).toThrow('handler broke')
    expect(seen).toEqual(['bad', 'after'])
    host.send(5, { index: 2, end: true })
    expect(host.unregisterCallback).toHaveBeenCalledWith(5)
  })
})

// ---- The injected initialization script ----------------------------------------

const KEY = '0123456789abcdef0123456789abcdef'

function answer(callback, body, type) {
  const headers = new Map([
    ['pavoli-callback', String(callback)],
    ['content-type', type],
  ])
  return {
    headers: { get: (name) => headers.get(name.toLowerCase()) ?? null },
    json: async () => JSON.parse(body),
    text: async () => body,
    arrayBuffer: async () => new TextEncoder().encode(body).buffer,
  }
}

// Runs the script against a fake window; `fetch` plays the bridge scheme.
function loadBridge({ ready = true, fetch } = {}) {
  const posted = []
  const handler = {
    postMessage: vi.fn((text) => {
      const m = JSON.parse(text)
      posted.push(m)
      if (m.cmd === 'bytes') return Promise.resolve({ callback: m.ok, type: 'base64', body: btoa('\x00\x01\xff') })
      return Promise.resolve({ callback: m.ok, type: 'json', body: JSON.stringify({ via: 'message', cmd: m.cmd }) })
    }),
  }
  const win = { webkit: ready ? { messageHandlers: { pavoliBridge: handler } } : undefined }
  const requests = []
  const fakeFetch = vi.fn((url, init) => {
    const headers = init.headers
    requests.push({ url, init })
    return fetch ? fetch(url, init) : Promise.resolve(answer(headers['Pavoli-Callback'], JSON.stringify('0.1.31'), 'application/json'))
  })
  new Function('window', 'fetch', SCRIPT.replace('__PAVOLI_INVOKE_KEY__', KEY))(win, fakeFetch)
  const headersOf = (i) => {
    const h = requests[i].init.headers
    return { get: (n) => h[n] }
  }
  return { win, bridge: win.__SHELL_BRIDGE__, fetch: fakeFetch, requests, headersOf, handler, posted }
}

describe('bridge initialization script', () => {
  afterEach(() => vi.useRealTimers())

  it('posts calls on the bridge scheme with the key and both callbacks', async () => {
    const { bridge, requests, headersOf } = loadBridge()
    expect(Object.keys(bridge).sort()).toEqual(['invoke', 'registerCallback', 'unregisterCallback'])
    expect(await bridge.invoke('app.version')).toBe('0.1.31')
    expect(requests[0].url).toBe('pavoli-ipc://localhost/app.version')
    expect(requests[0].init.method).toBe('POST')
    expect(requests[0].init.body).toBe('{}')
    expect(headersOf(0).get('Pavoli-Invoke-Key')).toBe(KEY)
    expect(headersOf(0).get('Content-Type')).toBe('application/json')
    const ok = Number(headersOf(0).get('Pavoli-Callback'))
    const err = Number(headersOf(0).get('Pavoli-Error'))
    expect(ok).toBeGreaterThan(0)
    expect(err).not.toBe(ok)

    await bridge.invoke('a/b c', { x: 1 })
    expect(requests[1].url).toBe('pavoli-ipc://localhost/a%2Fb%20c')
    expect(requests[1].init.body).toBe('{"x":1}')
  })

  it('reads the answer by its marker and content type', async () => {
    const { bridge } = loadBridge({
      fetch: (url, init) => {
        const cmd = url.split('/').pop()
        const h = init.headers
        if (cmd === 'text') return Promise.resolve(answer(h['Pavoli-Callback'], 'plain words', 'text/plain'))
        if (cmd === 'bytes') return Promise.resolve(answer(h['Pavoli-Callback'], 'AB', 'application/octet-stream'))
        return Promise.resolve(answer(h['Pavoli-Error'], 'unknown command nope', 'text/plain'))
      },
    })
    expect(await bridge.invoke('text')).toBe('plain words')
    expect([...new Uint8Array(await bridge.invoke('bytes'))]).toEqual([65, 66])
    const e = await bridge.invoke('nope').catch((x) => x)
    expect(e).toBeInstanceOf(Error)
    expect(e.message).toBe('unknown command nope')
  })

  it('queues calls until the transport is ready, polling every 50 ms', async () => {
    vi.useFakeTimers()
    const loaded = loadBridge({ ready: false })
    const first = loaded.bridge.invoke('app.version')
    const second = loaded.bridge.invoke('app.name')
    await vi.advanceTimersByTimeAsync(120)
    expect(loaded.fetch).not.toHaveBeenCalled()
    loaded.win.webkit = { messageHandlers: { pavoliBridge: loaded.handler } }
    await vi.advanceTimersByTimeAsync(50)
    expect(loaded.requests.map((r) => r.url)).toEqual(['pavoli-ipc://localhost/app.version', 'pavoli-ipc://localhost/app.name'])
    await expect(first).resolves.toBe('0.1.31')
    await expect(second).resolves.toBe('0.1.31')
  })

  it('switches to script messages for good when the scheme fails', async () => {
    const { bridge, fetch, posted } = loadBridge({ fetch: () => Promise.reject(new TypeError('Load failed')) })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await bridge.invoke('app.version', { a: 1 })).toEqual({ via: 'message', cmd: 'app.version' })
    expect(posted[0]).toMatchObject({ key: KEY, cmd: 'app.version', args: { a: 1 }, raw: false })
    expect(await bridge.invoke('app.name')).toEqual({ via: 'message', cmd: 'app.name' })
    expect([...new Uint8Array(await bridge.invoke('bytes'))]).toEqual([0, 1, 255])
    await bridge.invoke('app.name', new Uint8Array([7, 8]))
    expect(posted.at(-1)).toMatchObject({ cmd: 'app.name', args: [7, 8], raw: true })
    expect(fetch).toHaveBeenCalledTimes(1)
    expect(warn).toHaveBeenCalledTimes(1)
  })

  it('keeps the scheme once it has answered: a later failure rejects only that call', async () => {
    // A request the engine cancels (the page going away) must not switch a
    // page to script messages, where a large body is copied number by number.
    let fail = false
    const { bridge, posted } = loadBridge({
      fetch: (url, init) =>
        fail ? Promise.reject(new TypeError('Load failed')) : Promise.resolve(answer(init.headers['Pavoli-Callback'], '"0.1.31"', 'application/json')),
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(await bridge.invoke('app.version')).toBe('0.1.31')
    fail = true
    await expect(bridge.invoke('http.send', new Uint8Array(16))).rejects.toThrow('the bridge scheme failed: Load failed')
    fail = false
    expect(await bridge.invoke('app.version')).toBe('0.1.31')
    expect(posted).toEqual([])
    expect(warn).not.toHaveBeenCalled()
  })

  it('starts at most 64 calls in one run of script; the rest follow in order, 64 per task, and later calls do not wait behind them', async () => {
    const { bridge, requests } = loadBridge()
    const calls = Array.from({ length: 200 }, (_, i) => bridge.invoke('c' + i))
    expect(requests).toHaveLength(64)
    // A call of a later run goes at once, ahead of what is left of the burst.
    await Promise.resolve()
    const after = bridge.invoke('after')
    expect(requests.map((r) => r.url).slice(63)).toEqual(['pavoli-ipc://localhost/c63', 'pavoli-ipc://localhost/after'])
    const nextTask = () => new Promise((r) => setTimeout(r, 0))
    for (let i = 0; i < 20 && requests.length < 201; i++) await nextTask()
    expect(await Promise.all([...calls, after])).toEqual(Array(201).fill('0.1.31'))
    const burst = requests.map((r) => r.url).filter((u) => !u.endsWith('/after'))
    expect(burst).toEqual(calls.map((_, i) => 'pavoli-ipc://localhost/c' + i))
  })

  it('sends a large body in parts, one after the other, never cutting a surrogate pair', async () => {
    const PART = 4 * 1024 * 1024
    const seen = []
    let inFlight = 0
    const { bridge, requests } = loadBridge({
      fetch: async (url, init) => {
        const h = init.headers
        expect(++inFlight).toBe(1)
        await Promise.resolve()
        inFlight--
        seen.push(h['Pavoli-Part'])
        const last = !h['Pavoli-Part'] || h['Pavoli-Part'].split('/').map(Number).reduce((i, n) => i === n - 1)
        return answer(h['Pavoli-Callback'], last ? JSON.stringify('done') : 'null', 'application/json')
      },
    })
    // JSON text: {"t":"xxx…😀…"} with the emoji's first half at the end of part 0.
    const text = 'x'.repeat(PART - 7) + '😀' + 'y'.repeat(PART)
    expect(await bridge.invoke('speech.speak', { t: text })).toBe('done')
    expect(seen).toEqual(['0/3', '1/3', '2/3'])
    const bodies = requests.map((r) => r.init.body)
    expect(bodies.join('')).toBe(JSON.stringify({ t: text }))
    expect(bodies[0].length).toBe(PART - 1)
    expect(bodies.every((b) => b.length <= PART)).toBe(true)

    const bytes = new Uint8Array(2 * PART + 5).map((_, i) => i & 0xff)
    seen.length = 0
    requests.length = 0
    expect(await bridge.invoke('http.send', bytes)).toBe('done')
    expect(seen).toEqual(['0/3', '1/3', '2/3'])
    expect(requests.map((r) => r.init.body.byteLength)).toEqual([PART, PART, 5])
    expect(requests[2].init.body[4]).toBe(bytes[2 * PART + 4])
    expect(requests[0].init.headers['Content-Type']).toBe('application/octet-stream')

    // A body of exactly one part size goes whole.
    seen.length = 0
    await bridge.invoke('http.send', new Uint8Array(PART))
    expect(seen).toEqual([undefined])
  })

  it('stops sending parts once the shell refuses one, and rejects the call with its reason', async () => {
    const PART = 4 * 1024 * 1024
    const { bridge, requests } = loadBridge({
      fetch: async (url, init) => {
        const h = init.headers
        if (h['Pavoli-Part'] === '1/3') return answer(h['Pavoli-Error'], 'the call is too large', 'text/plain')
        return answer(h['Pavoli-Callback'], 'null', 'application/json')
      },
    })
    const e = await bridge.invoke('http.send', new Uint8Array(2 * PART + 1)).catch((x) => x)
    expect(e.message).toBe('the call is too large')
    expect(requests).toHaveLength(2)

    const failing = loadBridge({
      fetch: async (url, init) => {
        if (init.headers['Pavoli-Part'] === '1/2') throw new TypeError('Load failed')
        return answer(init.headers['Pavoli-Callback'], 'null', 'application/json')
      },
    })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const lost = await failing.bridge.invoke('http.send', new Uint8Array(PART + 1)).catch((x) => x)
    expect(lost.message).toMatch(/^the bridge scheme failed part-way through a call: /)
    expect(failing.posted).toEqual([])
    expect(warn).not.toHaveBeenCalled()
  })

  it('forgets callbacks once settled and takes host messages only with the key', async () => {
    const { bridge, win } = loadBridge()
    const got = []
    const id = bridge.registerCallback((m) => got.push(m), false)
    win.__SHELL_BRIDGE__.__deliver('wrong key', id, '{"index":0}')
    win.__SHELL_BRIDGE__.__deliver(KEY, id, '{"index":0,"message":"m"}')
    expect(got).toEqual([{ index: 0, message: 'm' }])
    bridge.unregisterCallback(id)
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    win.__SHELL_BRIDGE__.__deliver(KEY, id, '{}')
    expect(got).toHaveLength(1)
    expect(warn).toHaveBeenCalled()

    const once = bridge.registerCallback((m) => got.push(m), true)
    win.__SHELL_BRIDGE__.__deliver(KEY, once, '1')
    win.__SHELL_BRIDGE__.__deliver(KEY, once, '2')
    expect(got.slice(1)).toEqual([1])
  })
})
