// The command bridge in the real shell: keys, origins, refusals, early calls.
import { test } from 'node:test'
import assert from 'node:assert/strict'
import { launchShell, isAlive, pollUntil, sleep } from './lib/shell.mjs'
import { readFileSync } from 'node:fs'
import { CAPTURE_KEY, installShellFetch, startServer } from './bridge-support.mjs'

test('calls with a forged key are refused and run nothing', async () => {
  const shell = await launchShell()
  try {
    const outcome = await shell.evalAsync(`
      const forged = await fetch('pavoli-ipc://localhost/process.exit', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', 'Pavoli-Invoke-Key': 'f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0f0',
                   'Pavoli-Callback': '11', 'Pavoli-Error': '22' },
        body: JSON.stringify({ code: 3 }),
      })
      const keyless = await fetch('pavoli-ipc://localhost/app.version', {
        method: 'POST', headers: { 'Pavoli-Callback': '11', 'Pavoli-Error': '22' }, body: '{}' })
      const viaMessage = await window.webkit.messageHandlers.pavoliBridge.postMessage(
        JSON.stringify({ key: 'forged', cmd: 'process.exit', args: { code: 4 }, ok: 11, err: 22 }))
      return {
        forged: [forged.headers.get('Pavoli-Callback'), await forged.text()],
        keyless: [keyless.headers.get('Pavoli-Callback'), await keyless.text()],
        viaMessage: [viaMessage.callback, viaMessage.body],
      }`)
    assert.deepEqual(outcome.forged, ['22', 'invalid invoke key'])
    assert.deepEqual(outcome.keyless, ['22', 'invalid invoke key'])
    assert.deepEqual(outcome.viaMessage, [22, 'invalid invoke key'])
    // process.exit did not run: the shell is still there and still answers.
    await sleep(500)
    assert.ok(isAlive(shell.pid))
    assert.equal(await shell.evalAsync(`return await window.__SHELL_BRIDGE__.invoke('app.version')`), '0.1.31')
  } finally {
    await shell.close()
  }
})

test('every call gets an answer: unknown, denied, malformed and good ones', async () => {
  const shell = await launchShell()
  try {
    const results = await shell.evalAsync(`
      const b = window.__SHELL_BRIDGE__
      const settle = (p) => p.then((v) => ['ok', v], (e) => ['error', e.message])
      return {
        version: await settle(b.invoke('app.version')),
        name: await settle(b.invoke('app.name')),
        identifier: await settle(b.invoke('app.identifier')),
        unknown: await settle(b.invoke('no.such')),
        denied: await settle(b.invoke('window.internalToggleMaximize')),
        notOffered: await settle(b.invoke('window.setTitle', { title: 'x' })),
        badArgument: await settle(b.invoke('resources.close', { rid: 'seven' })),
        notAnObject: await settle(b.invoke('app.version', [1, 2])),
        hidden: typeof b.__deliver === 'function' && Object.keys(b).join(','),
      }`)
    assert.deepEqual(results.version, ['ok', '0.1.31'])
    assert.deepEqual(results.name, ['ok', 'pavoli-kids'])
    assert.deepEqual(results.identifier, ['ok', 'com.pavoli.kids'])
    assert.deepEqual(results.unknown, ['error', 'unknown command no.such'])
    assert.deepEqual(results.denied, ['error', 'unknown command window.internalToggleMaximize'])
    assert.deepEqual(results.notOffered, ['error', 'unknown command window.setTitle'])
    assert.deepEqual(results.badArgument, ['error', 'invalid argument `rid`: expected a resource handle'])
    assert.deepEqual(results.notAnObject, ['error', 'the arguments must be a JSON object'])
    assert.equal(results.hidden, 'invoke,registerCallback,unregisterCallback')
  } finally {
    await shell.close()
  }
})

test('a call made in the first instant of a page load is delivered', async () => {
  const shell = await launchShell({ waitForPage: false })
  try {
    // As early as the driver lets us in: the bridge is there before any page script.
    const early = await pollUntil(
      () =>
        shell.eval(`
          if (!window.__SHELL_BRIDGE__) return null
          if (!window.__earlyCall) {
            window.__earlyCall = { readyState: document.readyState, result: null }
            window.__SHELL_BRIDGE__.invoke('app.version').then((v) => (window.__earlyCall.result = v),
                                                             (e) => (window.__earlyCall.result = 'error: ' + e.message))
          }
          return window.__earlyCall`),
      { timeoutMs: 60000, intervalMs: 10, what: 'the bridge' },
    )
    assert.ok(early)
    const result = await shell.waitFor(`return window.__earlyCall && window.__earlyCall.result`)
    assert.equal(result, '0.1.31')

    // A reload: the call is made by the new document right after it starts.
    await shell.eval(`location.reload()`)
    const afterReload = await pollUntil(
      () =>
        shell.eval(`
          if (!window.__SHELL_BRIDGE__ || window.__earlyCall) return window.__earlyCall && window.__earlyCall.fresh
          window.__earlyCall = { fresh: { readyState: document.readyState }, result: null }
          window.__SHELL_BRIDGE__.invoke('app.version').then((v) => (window.__earlyCall.result = v))
          return window.__earlyCall.fresh`),
      { timeoutMs: 60000, intervalMs: 5, what: 'the reloaded page' },
    )
    assert.ok(afterReload)
    assert.equal(await shell.waitFor(`return window.__earlyCall.result`), '0.1.31')
  } finally {
    await shell.close()
  }
})

test('when the bridge scheme fails the page carries on over script messages', async () => {
  const body = Buffer.from(Array.from({ length: 300000 }, (_, i) => (i * 31) & 0xff))
  const server = await startServer((req, res) => {
    res.writeHead(200, { 'content-type': 'application/octet-stream' })
    res.end(body)
  })
  const shell = await launchShell()
  try {
    await installShellFetch(shell)
    // The page's own bridge has long had answers over the scheme: a refused
    // request now fails only its own call, and the scheme stays in use.
    const answered = await shell.evalAsync(
      `const real = window.fetch
       window.fetch = (url, init) => String(url).startsWith('pavoli-ipc:') ? Promise.reject(new TypeError('Load failed')) : real(url, init)
       const failed = await window.__SHELL_BRIDGE__.invoke('app.version').catch((e) => e.message)
       window.fetch = real
       let overScheme = 0
       window.fetch = (url, init) => (String(url).startsWith('pavoli-ipc:') && overScheme++, real(url, init))
       const version = await window.__SHELL_BRIDGE__.invoke('app.version')
       window.fetch = real
       return { failed, version, overScheme }`,
    )
    assert.deepEqual(answered, { failed: 'the bridge scheme failed: Load failed', version: '0.1.31', overScheme: 1 })

    // A fresh copy of the bridge (the shell's script with this run's key) in a
    // page where the engine refuses the scheme from the first request on.
    const key = await shell.evalAsync(CAPTURE_KEY)
    const bridgeSource = readFileSync(new URL('../shell/bridge/bridge.inject.js', import.meta.url), 'utf8')
      .replace("'__PAVOLI_INVOKE_KEY__'", JSON.stringify(key))
    const out = await shell.evalAsync(
      `const page = { webkit: window.webkit }
       let refused = 0
       const refusing = (url, init) => String(url).startsWith('pavoli-ipc:') ? (refused++, Promise.reject(new TypeError('Load failed'))) : window.fetch(url, init)
       ;(function (window, fetch) {\n${bridgeSource}\n})(page, refusing)
       const b = page.__SHELL_BRIDGE__
       const version = await b.invoke('app.version')
       const unknown = await b.invoke('no.such').catch((e) => e.message)
       const r = await window.__shellFetchTest.createShellFetch(b.invoke)(arguments[0] + '/bytes')
       const bytes = new Uint8Array(await r.arrayBuffer())
       let sum = 0
       for (const x of bytes) sum = (sum * 31 + x) >>> 0
       return { version, unknown, refused, length: bytes.length, sum }`,
      server.base,
    )
    let sum = 0
    for (const x of body) sum = (sum * 31 + x) >>> 0
    assert.deepEqual(out, { version: '0.1.31', unknown: 'unknown command no.such', refused: 1, length: body.length, sum })
  } finally {
    await shell.close()
    await server.close()
  }
})

test('host messages reach the page through a channel, and handles are released by resources.close', async () => {
  const shell = await launchShell()
  try {
    const out = await shell.evalAsync(`
      const b = window.__SHELL_BRIDGE__
      const got = []
      let done
      const ended = new Promise((r) => (done = r))
      const id = b.registerCallback((m) => { got.push(m); if (m.end) done() }, false)
      await b.invoke('test.channel', { onEvent: '__CHANNEL__:' + id, count: 50 })
      await ended
      b.unregisterCallback(id)
      const rid = await b.invoke('http.fetch', { clientConfig: { method: 'GET', url: 'data:,x', headers: [], data: null } })
      const held = await b.invoke('test.resourceCount')
      await b.invoke('resources.close', { rid })
      return { got, held, after: await b.invoke('test.resourceCount') }`)
    const messages = out.got.filter((m) => !m.end)
    assert.deepEqual(messages.map((m) => m.index).sort((a, b) => a - b), [...Array(50).keys()])
    assert.ok(messages.every((m) => m.message.n === m.index))
    assert.deepEqual(out.got.at(-1), { index: 50, end: true })
    assert.equal(out.held, 1)
    assert.equal(out.after, 0)
  } finally {
    await shell.close()
  }
})
