// Hostile input through the real bridge, from the page in the real shell:
// oversized arguments, deep nesting, invalid UTF-8, wrong types for every
// argument of every command, a missing or repeated key, calls across a
// navigation and a burst of calls. Every call gets an answer or a clear
// refusal, and app.version keeps answering throughout.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { execFileSync } from 'node:child_process'
import { readFileSync } from 'node:fs'
import { launchShell, isAlive, pollUntil, sleep, PAGE_ORIGIN } from './lib/shell.mjs'
import { CAPTURE_KEY, RAW_CALL, START_PROBE, STOP_PROBE, startServer } from './bridge-support.mjs'

const VERSION = '0.1.31'
// A stall of the shell (not a slow machine): how long one app.version may take
// at worst while the bad input is worked through. The goal of 1 s and the
// memory figures are measured by bench/bridge/bad-input.mjs.
const STALL_MS = 15000

async function settle(shell, script, ...args) {
  return shell.evalAsync(script, ...args)
}

test('oversized, deeply nested and malformed calls are answered or refused, and the shell stays responsive', async () => {
  // Moving 100 MiB through the engine takes seconds on a loaded machine: a longer script bound.
  const shell = await launchShell({ timeoutMs: 180000 })
  try {
    const key = await shell.evalAsync(CAPTURE_KEY)
    assert.match(key, /^[0-9a-f]{32}$/)
    await shell.eval(RAW_CALL)
    // Warm up, then take the starting point.
    await shell.eval(START_PROBE)

    // One call per script run: each moves 100 MiB from the page to the shell.
    const big = {}
    for (const [name, call] of Object.entries({
      json: `b.invoke('app.version', { blob: 'x'.repeat(100 * 1024 * 1024) })`,
      speech: `b.invoke('speech.speak', { payload: { text: 'x'.repeat(100 * 1024 * 1024) } })`,
      bytes: `b.invoke('http.send', new Uint8Array(100 * 1024 * 1024))`,
      // Sent in parts; the first part would end inside a surrogate pair.
      pairs: `b.invoke('speech.speak', { payload: { text: 'a' + '😀'.repeat(2.5 * 1024 * 1024) } })`,
    }))
      big[name] = await settle(shell, `
        const b = window.__SHELL_BRIDGE__
        return ${call}.then((v) => ['ok', typeof v === 'string' ? v.slice(0, 80) : v], (e) => ['error', e.message.slice(0, 80)])`)
    assert.deepEqual(big.json, ['ok', VERSION])
    // The whole text arrived: its exact size in UTF-8.
    assert.equal(big.speech[0], 'error')
    assert.match(big.speech[1], /^Text too long: 104857600 bytes/)
    assert.equal(big.pairs[0], 'error')
    assert.match(big.pairs[1], /^Text too long: 10485761 bytes/)
    assert.equal(big.bytes[0], 'error')

    const nested = await settle(shell, `
      const deep = (n, open, close, inner) => open.repeat(n) + inner + close.repeat(n)
      const raw = window.__raw, key = window.__key
      const h = { 'Content-Type': 'application/json', 'Pavoli-Invoke-Key': key }
      const message = (text) => window.webkit.messageHandlers.pavoliBridge.postMessage(text)
        .then((r) => [r.callback, r.body.slice(0, 80)], (e) => ['rejected', e.message])
      return {
        objects: await raw('app.version', deep(100000, '{"a":', '}', '1'), h),
        arrays: await raw('app.version', '{"a":' + deep(100000, '[', ']', '') + '}', h),
        unclosed: await raw('app.version', deep(100000, '[', '', ''), h),
        shallow: await raw('app.version', '{"a":' + deep(40, '[', ']', '') + '}', h),
        viaMessage: await message('{"key":"' + key + '","cmd":"app.version","ok":1,"err":2,"args":' + deep(100000, '{"a":', '}', '1') + '}'),
        viaMessageArrays: await message('{"cmd":"app.version","ok":1,"err":2,"args":{"a":' + deep(100000, '[', ']', '') + '}}'),
      }`)
    assert.deepEqual(nested.objects, ['22', 'the arguments are nested too deeply'])
    assert.deepEqual(nested.arrays, ['22', 'the arguments are nested too deeply'])
    assert.equal(nested.unclosed[0], '22')
    assert.match(nested.unclosed[1], /^invalid arguments: /)
    assert.deepEqual(nested.shallow, ['11', `"${VERSION}"`])
    assert.deepEqual(nested.viaMessage, [2, 'malformed bridge message'])
    assert.deepEqual(nested.viaMessageArrays, [2, 'malformed bridge message'])

    const malformed = await settle(shell, `
      const raw = window.__raw, key = window.__key
      const h = { 'Content-Type': 'application/json', 'Pavoli-Invoke-Key': key }
      const bytes = (...b) => new Uint8Array(b)
      const message = (text) => window.webkit.messageHandlers.pavoliBridge.postMessage(text)
        .then((r) => [r.callback, String(r.body).slice(0, 80)], (e) => ['rejected', e.message])
      return {
        invalidUtf8: await raw('app.version', bytes(0x7b, 0x22, 0x61, 0x22, 0x3a, 0x22, 0xff, 0xfe, 0xc3, 0x22, 0x7d), h),
        invalidUtf8Command: await fetch('pavoli-ipc://localhost/app.version%FF%FE', { method: 'POST', body: '{}',
          headers: { ...h, 'Pavoli-Callback': '11', 'Pavoli-Error': '22' } }).then(async (r) => [r.headers.get('Pavoli-Callback'), await r.text()]),
        notJson: await raw('app.version', 'nope', h),
        missingKey: await raw('app.version', '{}', { 'Content-Type': 'application/json' }),
        emptyKey: await raw('app.version', '{}', { 'Content-Type': 'application/json', 'Pavoli-Invoke-Key': '' }),
        repeatedKey: await (async () => {
          const hs = new Headers({ 'Content-Type': 'application/json', 'Pavoli-Callback': '11', 'Pavoli-Error': '22' })
          hs.append('Pavoli-Invoke-Key', key)
          hs.append('Pavoli-Invoke-Key', key)
          const r = await fetch('pavoli-ipc://localhost/app.version', { method: 'POST', body: '{}', headers: hs })
          return [r.headers.get('Pavoli-Callback'), await r.text()]
        })(),
        repeatedArgument: await raw('process.exit', '{"code":"a","code":[]}', h),
        badCallbacks: await (async () => {
          const r = await fetch('pavoli-ipc://localhost/no.such', { method: 'POST', body: '{}',
            headers: { 'Pavoli-Invoke-Key': key, 'Pavoli-Callback': '-1', 'Pavoli-Error': '99999999999999999999' } })
          return [r.headers.get('Pavoli-Callback'), await r.text()]
        })(),
        getMethod: await fetch('pavoli-ipc://localhost/app.version').then((r) => r.text(), (e) => 'failed: ' + e.message),
        messageNotText: await window.webkit.messageHandlers.pavoliBridge.postMessage({ cmd: 'app.version' })
          .then((r) => [r.callback, r.body], (e) => ['rejected', e.message]),
        messageRawNotBool: await message('{"key":"' + key + '","cmd":"app.version","raw":"yes","ok":1,"err":2}'),
        messageRawBadBytes: await message('{"key":"' + key + '","cmd":"http.send","raw":true,"args":[1,256],"ok":1,"err":2}'),
        messageBadIds: await message('{"key":"' + key + '","cmd":"app.version","ok":1e300,"err":-1}'),
      }`)
    assert.deepEqual(malformed.invalidUtf8[0], '22')
    assert.match(malformed.invalidUtf8[1], /^invalid arguments: /)
    assert.deepEqual(malformed.invalidUtf8Command[0], '22')
    assert.deepEqual(malformed.notJson[0], '22')
    assert.deepEqual(malformed.missingKey, ['22', 'invalid invoke key'])
    assert.deepEqual(malformed.emptyKey, ['22', 'invalid invoke key'])
    assert.deepEqual(malformed.repeatedKey, ['22', 'invalid invoke key'])
    assert.deepEqual(malformed.repeatedArgument, ['22', 'invalid argument `code`: expected an integer'])
    assert.deepEqual(malformed.badCallbacks, ['0', 'unknown command no.such'])
    assert.equal(malformed.getMethod, 'bridge calls are POST requests')
    assert.deepEqual(malformed.messageNotText, [0, 'malformed bridge message'])
    assert.deepEqual(malformed.messageRawNotBool, [1, `"${VERSION}"`])
    assert.deepEqual(malformed.messageRawBadBytes, [2, 'malformed bridge message'])
    assert.deepEqual(malformed.messageBadIds, [0, `"${VERSION}"`])

    const probe = await shell.eval(STOP_PROBE)
    assert.deepEqual(probe.failures, [])
    assert.ok(probe.count > 5, `the probe ran ${probe.count} times`)
    assert.ok(probe.slowest < STALL_MS, `app.version took ${Math.round(probe.slowest)} ms at worst`)
    assert.ok(isAlive(shell.pid))
  } finally {
    await shell.close()
  }
})

// The shell's address space, in bytes (VmSize).
function addressSpace(pid) {
  const m = /VmSize:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))
  return Number(m[1]) * 1024
}

test('a call in parts stays on the bridge scheme, and a forged part count cannot end the shell', async () => {
  const shell = await launchShell()
  try {
    // A large call from the page's own bridge: its parts go over the scheme,
    // each answered, and the page never falls back to script messages.
    const parted = await shell.evalAsync(`
      const b = window.__SHELL_BRIDGE__
      const parts = []
      const realFetch = window.fetch
      window.fetch = (url, init) => {
        const part = init && init.headers && init.headers['Pavoli-Part']
        const sent = realFetch(url, init)
        if (part) parts.push(sent.then((r) => part + ' ' + r.status, (e) => part + ' failed: ' + e.message))
        return sent
      }
      const warnings = []
      const realWarn = console.warn
      console.warn = (...a) => { warnings.push(a.join(' ')); realWarn(...a) }
      const handler = window.webkit.messageHandlers.pavoliBridge
      let messages = 0
      const realPost = handler.postMessage
      handler.postMessage = function (...a) { messages++; return realPost.apply(this, a) }
      try {
        const version = await b.invoke('app.version', { blob: 'x'.repeat(9 * 1024 * 1024) })
        return { version, parts: await Promise.all(parts), warnings, messages,
                 patched: handler.postMessage !== realPost }
      } finally {
        window.fetch = realFetch
        console.warn = realWarn
        handler.postMessage = realPost
      }`)
    assert.equal(parted.version, VERSION)
    assert.deepEqual(parted.parts, ['0/3 200', '1/3 200', '2/3 200'])
    assert.deepEqual(parted.warnings, [])
    if (parted.patched) assert.equal(parted.messages, 0)

    // First parts that declare the most parts there may be: taking memory
    // for the declared size would fail here and end the process.
    await shell.evalAsync(CAPTURE_KEY)
    await shell.eval(RAW_CALL)
    const limit = addressSpace(shell.pid) + 768 * 1024 * 1024
    execFileSync('prlimit', ['--pid', String(shell.pid), `--as=${limit}:${limit}`])
    const forged = await shell.evalAsync(`
      const h = { 'Content-Type': 'application/json', 'Pavoli-Invoke-Key': window.__key }
      const part = 'x'.repeat(4 * 1024 * 1024)
      const out = []
      for (let i = 0; i < 9; i++)
        out.push(await window.__raw('app.version', part,
          { ...h, 'Pavoli-Callback': String(100 + i), 'Pavoli-Error': String(200 + i), 'Pavoli-Part': '0/4096' }))
      return out`)
    // Eight calls are kept waiting for their parts; the ninth is refused.
    assert.deepEqual(forged.slice(0, 8), Array.from({ length: 8 }, (_, i) => [String(100 + i), 'null']))
    assert.deepEqual(forged[8], ['208', 'too many calls in parts at once'])
    assert.ok(isAlive(shell.pid))
    assert.equal(await shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('app.version')`), VERSION)
  } finally {
    await shell.close()
  }
})

// Every argument of every command the page may call, each with values of the
// wrong type: each call is refused with a text. (process.restart takes no
// arguments and would end the shell; the commands without arguments are the
// ones above.)
const ARGUMENTS = {
  'resources.close': { rid: 'rid' },
  'http.fetch': { clientConfig: 'object' },
  'http.send': { rid: 'rid' },
  'http.readBody': { rid: 'rid', seq: 'int' },
  'http.cancel': { rid: 'rid' },
  'http.cancelBody': { rid: 'rid' },
  'opener.openUrl': { url: 'string' },
  'opener.revealItemInDir': { path: 'string' },
  'process.exit': { code: 'int' },
  'speech.speak': { payload: 'object' },
  'speech.registerListener': { onEvent: 'channel' },
  'speech.setBackgroundBehavior': { behavior: 'string' },
  'updater.check': { headers: 'pairs', timeout: 'int', proxy: 'string', target: 'string', allowDowngrades: 'bool' },
  'updater.download': { rid: 'rid', onEvent: 'channel' },
  'updater.install': { rid: 'rid', bytesRid: 'rid' },
  'updater.downloadAndInstall': { rid: 'rid', onEvent: 'channel' },
}
const FIELDS = {
  'http.fetch': { clientConfig: { method: 'string', url: 'string', headers: 'pairs', data: 'bytes', maxRedirections: 'int', connectTimeout: 'int' } },
  'speech.speak': { payload: { text: 'string', language: 'string', voiceId: 'string', rate: 'number', pitch: 'number', volume: 'number', queueMode: 'string' } },
}

test('wrong types for every argument of every command are refused', async () => {
  const shell = await launchShell()
  try {
    const out = await shell.evalAsync(
      `const [argumentsTable, fieldsTable] = arguments
      const b = window.__SHELL_BRIDGE__
      const pool = { true: true, half: 0.5, negative: -1, huge: 1e300, text: 'x', channelText: '__CHANNEL__:x',
                     list: [1, 'a'], object: { a: 1 }, nul: '\\u0000' }
      const fits = {
        string: (v) => typeof v === 'string',
        int: (v) => Number.isInteger(v) && Math.abs(v) < 2 ** 53,
        number: (v) => typeof v === 'number',
        rid: (v) => Number.isInteger(v) && v >= 0 && v < 2 ** 32,
        channel: () => false,
        object: (v) => v !== null && typeof v === 'object' && !Array.isArray(v),
        pairs: (v) => Array.isArray(v) && v.every((p) => Array.isArray(p) && p.length === 2 && p.every((x) => typeof x === 'string')),
        bytes: (v) => Array.isArray(v) && v.every((x) => Number.isInteger(x) && x >= 0 && x < 256),
        bool: (v) => typeof v === 'boolean',
      }
      const calls = []
      for (const [command, args] of Object.entries(argumentsTable))
        for (const [name, kind] of Object.entries(args))
          for (const [label, value] of Object.entries(pool))
            if (!fits[kind](value)) calls.push([command, name + '=' + label, { [name]: value }])
      for (const [command, fields] of Object.entries(fieldsTable))
        for (const [outer, inner] of Object.entries(fields))
          for (const [name, kind] of Object.entries(inner))
            for (const [label, value] of Object.entries(pool))
              if (!fits[kind](value)) {
                const base = command === 'http.fetch' ? { method: 'GET', url: 'data:,x', headers: [] } : { text: 'hi' }
                calls.push([command, outer + '.' + name + '=' + label, { [outer]: { ...base, [name]: value } }])
              }
      const results = await Promise.all(calls.map(([command, what, args]) =>
        b.invoke(command, args).then((v) => [command, what, 'answered', JSON.stringify(v)], (e) => [command, what, 'refused', e.message])))
      return { results, version: await b.invoke('app.version') }`,
      ARGUMENTS,
      FIELDS,
    )
    const answered = out.results.filter(([, , outcome]) => outcome !== 'refused')
    assert.deepEqual(answered, [], 'calls with a wrong type that were not refused')
    for (const [command, what, , text] of out.results) assert.ok(text && text.length < 500, `${command} ${what}: ${text}`)
    assert.ok(out.results.length > 150, `${out.results.length} calls`)
    assert.equal(out.version, VERSION)
    assert.ok(isAlive(shell.pid))
  } finally {
    await shell.close()
  }
})

test('10,000 calls in a burst are all answered while app.version keeps answering', async () => {
  const shell = await launchShell()
  try {
    await shell.eval(START_PROBE)
    const burst = await shell.evalAsync(`
      const b = window.__SHELL_BRIDGE__
      const commands = ['app.version', 'app.name', 'no.such', 'resources.close', 'test.resourceCount']
      const results = await Promise.all(Array.from({ length: 10000 }, (_, i) =>
        b.invoke(commands[i % commands.length], i % 5 === 3 ? { rid: i } : {}).then(() => 'ok', (e) => e.message)))
      const counts = {}
      for (const r of results) counts[r] = (counts[r] || 0) + 1
      return counts`)
    assert.deepEqual(burst, { ok: 10000 - 2000, 'unknown command no.such': 2000 })
    const probe = await shell.eval(STOP_PROBE)
    assert.deepEqual(probe.failures, [])
    assert.ok(probe.slowest < STALL_MS, `app.version took ${Math.round(probe.slowest)} ms at worst during the burst`)
  } finally {
    await shell.close()
  }
})

test('calls still running when the page navigates away are dropped quietly; the next page starts clean', async () => {
  const server = await startServer((req, res) => {
    setTimeout(() => {
      res.writeHead(200, { 'content-type': 'text/plain' })
      res.end('late')
    }, 1500)
  })
  const shell = await launchShell()
  try {
    // Twenty requests waiting for their slow answers, a flood of quick calls, then the page goes.
    await shell.evalAsync(
      `const b = window.__SHELL_BRIDGE__
      const rids = await Promise.all(Array.from({ length: 20 }, (_, i) =>
        b.invoke('http.fetch', { clientConfig: { method: 'GET', url: arguments[0] + '/slow/' + i, headers: [] } })))
      for (const rid of rids) b.invoke('http.send', { rid }).catch(() => {})
      return true`,
      server.base,
    )
    await pollUntil(() => server.requests.length >= 20, { timeoutMs: 30000, what: 'the slow requests' })
    // Large calls too, whose bodies the shell may still be reading when the page goes.
    await shell.eval(`
      const b = window.__SHELL_BRIDGE__
      for (let i = 0; i < 2000; i++) b.invoke(i % 2 ? 'app.version' : 'no.such').catch(() => {})
      b.invoke('http.fetch', { clientConfig: { method: 'GET', url: 'data:,x', headers: [] } })
      for (let i = 0; i < 3; i++) b.invoke('http.send', new Uint8Array(16 * 1024 * 1024)).catch(() => {})
      location.replace('${PAGE_ORIGIN}/index.html?after=1')
      return true`)
    await pollUntil(() => shell.eval(`return location.search === '?after=1' && !!window.__SHELL_BRIDGE__`), {
      timeoutMs: 30000,
      what: 'the next page',
    })
    // The slow answers arrive after the navigation; the shell drops them.
    await sleep(2500)
    const next = await shell.evalAsync(`
      const b = window.__SHELL_BRIDGE__
      return { version: await b.invoke('app.version'), handles: await b.invoke('test.resourceCount') }`)
    assert.deepEqual(next, { version: VERSION, handles: 0 })
    assert.ok(isAlive(shell.pid))
  } finally {
    await shell.close()
    await server.close()
  }
})
