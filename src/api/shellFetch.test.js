import { describe, expect, it } from 'vitest'
import { createShellFetch } from './shellFetch.js'

const enc = new TextEncoder()

function chunk(text, flag = 0) {
  const bytes = enc.encode(text)
  const out = new Uint8Array(bytes.length + 1)
  out.set(bytes)
  out[bytes.length] = flag
  return out.buffer
}

// Header names are case-insensitive; engines differ in how they spell them when iterating.
function lowerNames(pairs) {
  return pairs.map(([n, v]) => [n.toLowerCase(), v])
}

function deferred() {
  let resolve, reject
  const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)))
  return { promise, resolve, reject }
}

// A fake HTTP service behind the bridge: records every call; `hooks` may
// replace a command's answer (a value, or a function returning one).
function fakeShell({ status = 200, statusText = 'OK', headers = [['content-type', 'text/plain']], chunks = ['hello'], hooks = {} } = {}) {
  const calls = []
  let reads = 0
  const invoke = async (command, args) => {
    calls.push([command, args])
    if (hooks[command]) return typeof hooks[command] === 'function' ? hooks[command](args) : hooks[command]
    switch (command) {
      case 'http.fetch':
        return 7
      case 'http.send':
        return { status, statusText, url: 'https://example.com/final', headers, rid: 8 }
      case 'http.readBody':
        return reads < chunks.length ? chunk(chunks[reads++]) : chunk('', 1)
      default:
        return null
    }
  }
  const count = (command) => calls.filter(([c]) => c === command).length
  return { invoke, calls, count }
}

describe('shellFetch', () => {
  it('sends the request description and streams the body in chunks', async () => {
    const shell = fakeShell({ chunks: ['hel', 'lo ', 'world'] })
    const shellFetch = createShellFetch(shell.invoke)
    const response = await shellFetch('https://example.com/api?q=1', { headers: { 'X-Client-Type': 'kids', Accept: 'application/json' } })
    const [command, { clientConfig }] = shell.calls[0]
    expect(command).toBe('http.fetch')
    expect({ ...clientConfig, headers: lowerNames(clientConfig.headers).sort() }).toEqual({
      method: 'GET',
      url: 'https://example.com/api?q=1',
      headers: [
        ['accept', 'application/json'],
        ['x-client-type', 'kids'],
      ],
      data: null,
      maxRedirections: undefined,
      connectTimeout: undefined,
    })
    expect(shell.calls[1]).toEqual(['http.send', { rid: 7, inlineBody: 65536 }])
    expect(response.status).toBe(200)
    expect(response.ok).toBe(true)
    expect(await response.text()).toBe('hello world')
    // Three chunks with flag 0, one read with flag 1, and the shell dropped the body itself.
    expect(shell.count('http.readBody')).toBe(4)
    expect(shell.count('http.cancelBody')).toBe(0)
  })

  it('sends a body as bytes, keeps the page headers first and takes the derived content type', async () => {
    const shell = fakeShell()
    const shellFetch = createShellFetch(shell.invoke)
    await shellFetch('https://example.com/a', { method: 'POST', body: '{"a":1}', maxRedirections: 3, connectTimeout: 500 })
    const config = shell.calls[0][1].clientConfig
    expect(config.method).toBe('POST')
    expect(config.data).toEqual([...enc.encode('{"a":1}')])
    expect(lowerNames(config.headers)).toEqual([['content-type', 'text/plain;charset=UTF-8']])
    expect([config.maxRedirections, config.connectTimeout]).toEqual([3, 500])

    await shellFetch('https://example.com/a', { method: 'POST', body: 'x', headers: [['Content-Type', 'application/json']] })
    const second = shell.calls.filter(([c]) => c === 'http.fetch')[1][1].clientConfig
    expect(lowerNames(second.headers)).toEqual([['content-type', 'application/json']])

    await shellFetch('https://example.com/a', { method: 'POST' })
    expect(shell.calls.filter(([c]) => c === 'http.fetch')[2][1].clientConfig.data).toBe(null)
  })

  it('gives a null body without reading for 204, 205 and 304, and releases it', async () => {
    for (const status of [204, 205, 304]) {
      const shell = fakeShell({ status })
      const response = await createShellFetch(shell.invoke)('https://example.com/')
      expect(response.body).toBe(null)
      expect(response.status).toBe(status)
      expect(shell.count('http.readBody')).toBe(0)
      expect(shell.count('http.cancelBody')).toBe(1)
    }
  })

  it('keeps 101 and 103 as the status even though a response cannot be built with them', async () => {
    const shell = fakeShell({ status: 101, statusText: 'Switching Protocols' })
    const response = await createShellFetch(shell.invoke)('https://example.com/')
    expect(response.status).toBe(101)
    expect(response.ok).toBe(false)
    expect(response.body).toBe(null)
    expect(response.clone().status).toBe(101)
  })

  it('fixes url and headers, read-only, on the response and its clones', async () => {
    const shell = fakeShell({ headers: [['content-type', 'text/plain'], ['set-cookie', 'a=1'], ['x-two', 'b']] })
    const response = await createShellFetch(shell.invoke)('https://example.com/start')
    expect(response.url).toBe('https://example.com/final')
    expect(response.headers.get('set-cookie')).toBe('a=1')
    expect(() => {
      response.url = 'x'
    }).toThrow()
    expect(response.url).toBe('https://example.com/final')
    const copy = response.clone()
    expect(copy.url).toBe('https://example.com/final')
    expect(copy.headers.get('x-two')).toBe('b')
    expect(copy.clone().url).toBe('https://example.com/final')
    expect(await copy.text()).toBe('hello')
    expect(await response.text()).toBe('hello')
  })

  it('rejects with the service error and does not retry', async () => {
    const shell = fakeShell({ hooks: { 'http.send': () => Promise.reject(new Error('Could not connect: Connection refused')) } })
    await expect(createShellFetch(shell.invoke)('https://example.com/')).rejects.toThrow('Could not connect: Connection refused')
    expect(shell.count('http.send')).toBe(1)
  })

  it('errors the stream and releases the body once when a read fails', async () => {
    let reads = 0
    const shell = fakeShell({
      hooks: { 'http.readBody': () => (reads++ === 0 ? chunk('part') : Promise.reject(new Error('connection closed'))) },
    })
    const response = await createShellFetch(shell.invoke)('https://example.com/')
    await expect(response.text()).rejects.toThrow('connection closed')
    expect(shell.count('http.cancelBody')).toBe(1)
  })

  it('releases the body once when the stream is cancelled', async () => {
    const shell = fakeShell({ chunks: ['a', 'b', 'c'] })
    const response = await createShellFetch(shell.invoke)('https://example.com/')
    const reader = response.body.getReader()
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('a')
    await reader.cancel()
    await reader.cancel().catch(() => {})
    expect(shell.count('http.cancelBody')).toBe(1)
  })
})

describe('shellFetch with the body in the head', () => {
  const b64 = (text) => btoa(text)

  it('takes a whole small body from the head without reading or releasing anything', async () => {
    const shell = fakeShell({ hooks: { 'http.send': { status: 200, url: 'https://example.com/', headers: [], body: b64('{"a":1}') } } })
    const response = await createShellFetch(shell.invoke)('https://example.com/')
    expect(await response.json()).toEqual({ a: 1 })
    expect(shell.calls.map(([c]) => c)).toEqual(['http.fetch', 'http.send'])
  })

  it('puts the start sent with the head before the streamed rest', async () => {
    const shell = fakeShell({ chunks: [' world'], hooks: { 'http.send': { status: 200, url: 'https://example.com/', headers: [], bodyStart: b64('hello'), rid: 8 } } })
    const response = await createShellFetch(shell.invoke)('https://example.com/')
    expect(await response.text()).toBe('hello world')
  })

  it('asks for no inline body when told not to', async () => {
    const shell = fakeShell()
    await (await createShellFetch(shell.invoke, { inlineBody: 0 })('https://example.com/')).text()
    expect(shell.calls[1]).toEqual(['http.send', { rid: 7 }])
  })
})

describe('shellFetch read-ahead', () => {
  const LARGE = 64 * 1024

  // A shell whose readBody answers wait until the test hands them out; each
  // answer is the body's chunk for the call's seq, whatever order they go out in.
  function heldShell(chunks) {
    const held = []
    const shell = fakeShell({
      hooks: {
        'http.readBody': ({ seq }) => {
          const answer = deferred()
          held.push({ seq, answer })
          return answer.promise
        },
      },
    })
    const answer = (seq) => {
      const i = held.findIndex((h) => h.seq === seq)
      const [{ answer: a }] = held.splice(i, 1)
      if (seq < chunks.length) a.resolve(chunks[seq])
      else if (seq === chunks.length) a.resolve(chunk('', 1))
      else a.reject(new Error('no response body with handle 8'))
    }
    return { ...shell, held, answer }
  }
  const big = (letter, flag = 0) => chunk(letter.repeat(LARGE), flag)
  const settle = () => new Promise((r) => setTimeout(r, 0))

  it('keeps the given number of reads in flight on a large body and delivers the bytes in order', async () => {
    const shell = heldShell([big('a'), big('b'), big('c'), big('d')])
    const response = await createShellFetch(shell.invoke, { readAhead: 2 })('https://example.com/')
    const text = response.text()
    await settle()
    // One read until the body shows it is large.
    expect(shell.held.map((h) => h.seq)).toEqual([0])
    shell.answer(0)
    await settle()
    expect(shell.held.map((h) => h.seq)).toEqual([1, 2, 3])
    // Later answers first: nothing is delivered out of order.
    shell.answer(3)
    shell.answer(2)
    await settle()
    shell.answer(1)
    await settle()
    for (const seq of [...shell.held.map((h) => h.seq)].sort()) shell.answer(seq)
    await settle()
    for (const seq of [...shell.held.map((h) => h.seq)].sort()) shell.answer(seq)
    expect(await text).toBe('a'.repeat(LARGE) + 'b'.repeat(LARGE) + 'c'.repeat(LARGE) + 'd'.repeat(LARGE))
    const seqs = shell.calls.filter(([c]) => c === 'http.readBody').map(([, a]) => a.seq)
    expect(seqs).toEqual(seqs.map((_, i) => i))
    expect(shell.count('http.cancelBody')).toBe(0)
  })

  it('cancel and abort with reads in flight: the stream ends and the body is released once', async () => {
    for (const how of ['cancel', 'abort']) {
      const controller = new AbortController()
      const shell = heldShell([big('a'), big('b'), big('c'), big('d')])
      const response = await createShellFetch(shell.invoke, { readAhead: 2 })('https://example.com/', { signal: controller.signal })
      const reader = response.body.getReader()
      const first = reader.read()
      await settle()
      shell.answer(0)
      expect((await first).value.length).toBe(LARGE)
      const second = reader.read()
      await settle()
      expect(shell.held.length).toBe(3)
      if (how === 'cancel') await reader.cancel()
      else {
        controller.abort()
        await expect(second).rejects.toThrow('Request cancelled')
      }
      // The shell turns the waiting reads away once the body is released.
      for (const { answer } of shell.held.splice(0)) answer.reject(new Error('the response body was released'))
      await settle()
      expect(shell.calls.filter(([c]) => c === 'http.cancelBody')).toEqual([['http.cancelBody', { rid: 8 }]])
    }
  })
})

describe('shellFetch abort', () => {
  it('before the call: rejects and calls no command', async () => {
    const shell = fakeShell()
    const controller = new AbortController()
    controller.abort()
    await expect(createShellFetch(shell.invoke)('https://example.com/', { signal: controller.signal })).rejects.toThrow('Request cancelled')
    expect(shell.calls).toEqual([])
  })

  it('while http.fetch is on its way: cancels the pending request', async () => {
    const controller = new AbortController()
    const fetched = deferred()
    const shell = fakeShell({ hooks: { 'http.fetch': () => fetched.promise } })
    const result = createShellFetch(shell.invoke)('https://example.com/', { signal: controller.signal })
    await Promise.resolve()
    await new Promise((r) => setTimeout(r, 0))
    controller.abort()
    fetched.resolve(11)
    await expect(result).rejects.toThrow('Request cancelled')
    expect(shell.calls.map(([c]) => c)).toEqual(['http.fetch', 'http.cancel'])
    expect(shell.calls[1][1]).toEqual({ rid: 11 })
  })

  it('during http.send: rejects at once, cancels, and drops a body that still arrives', async () => {
    const controller = new AbortController()
    const sent = deferred()
    const shell = fakeShell({ hooks: { 'http.send': () => sent.promise } })
    const result = createShellFetch(shell.invoke)('https://example.com/', { signal: controller.signal })
    await new Promise((r) => setTimeout(r, 0))
    expect(shell.count('http.send')).toBe(1)
    controller.abort()
    await expect(result).rejects.toThrow('Request cancelled')
    expect(shell.calls.find(([c]) => c === 'http.cancel')[1]).toEqual({ rid: 7 })
    sent.resolve({ status: 200, statusText: 'OK', url: 'u', headers: [], rid: 12 })
    await new Promise((r) => setTimeout(r, 0))
    expect(shell.calls.filter(([c]) => c === 'http.cancelBody')).toEqual([['http.cancelBody', { rid: 12 }]])
  })

  it('while the body is read: errors the stream and releases the body once', async () => {
    const controller = new AbortController()
    const blocked = deferred()
    let reads = 0
    const shell = fakeShell({ hooks: { 'http.readBody': () => (reads++ === 0 ? chunk('first') : blocked.promise) } })
    const response = await createShellFetch(shell.invoke, { readAhead: 2 })('https://example.com/', { signal: controller.signal })
    const reader = response.body.getReader()
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('first')
    const next = reader.read()
    await new Promise((r) => setTimeout(r, 0))
    controller.abort()
    await expect(next).rejects.toThrow('Request cancelled')
    blocked.reject(new Error('Operation was cancelled'))
    await new Promise((r) => setTimeout(r, 0))
    expect(shell.count('http.cancelBody')).toBe(1)
  })

  it('after the body was read: changes nothing', async () => {
    const controller = new AbortController()
    const shell = fakeShell()
    const response = await createShellFetch(shell.invoke, { readAhead: 2 })('https://example.com/', { signal: controller.signal })
    expect(await response.text()).toBe('hello')
    controller.abort()
    await new Promise((r) => setTimeout(r, 0))
    expect(shell.count('http.cancel') + shell.count('http.cancelBody')).toBe(0)
  })
})
