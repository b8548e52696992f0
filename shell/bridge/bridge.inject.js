// The page side of the command bridge. The shell injects this before any page
// script and puts this run's invoke key in place of the placeholder below.
(function () {
  'use strict'
  if (window.__SHELL_BRIDGE__) return

  const KEY = '__PAVOLI_INVOKE_KEY__'
  const ENDPOINT = 'pavoli-ipc://localhost/'
  const HANDLER = 'pavoliBridge'
  const POLL_MS = 50

  const callbacks = new Map()
  const waiting = []
  let pollTimer = 0
  let viaMessages = false

  function newId() {
    const word = new Uint32Array(1)
    do crypto.getRandomValues(word)
    while (word[0] === 0 || callbacks.has(word[0]))
    return word[0]
  }

  function registerCallback(fn, once) {
    const id = newId()
    callbacks.set(id, once ? (value) => { callbacks.delete(id); return fn(value) } : fn)
    return id
  }

  function unregisterCallback(id) {
    callbacks.delete(id)
  }

  function runCallback(id, value) {
    const fn = callbacks.get(id)
    if (!fn) {
      console.warn('[bridge] a result for callback ' + id + ' arrived after it was forgotten; dropped')
      return
    }
    fn(value)
  }

  function messageHandler() {
    const handlers = window.webkit && window.webkit.messageHandlers
    return handlers ? handlers[HANDLER] : undefined
  }

  function transportReady() {
    return typeof fetch === 'function' && messageHandler() !== undefined
  }

  function isBytes(args) {
    return args instanceof ArrayBuffer || ArrayBuffer.isView(args)
  }

  function asUint8(args) {
    return args instanceof ArrayBuffer ? new Uint8Array(args) : new Uint8Array(args.buffer, args.byteOffset, args.byteLength)
  }

  function fromBase64(text) {
    if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text).buffer
    const binary = atob(text)
    const bytes = new Uint8Array(binary.length)
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
    return bytes.buffer
  }

  function errorText(e) {
    return e && e.message ? e.message : String(e)
  }

  // A body larger than this goes in parts of this size, one request each, so
  // that the engine never holds the page for long copying one request's body.
  const PART_SIZE = 4 * 1024 * 1024

  // The body in parts of PART_SIZE bytes or UTF-16 units; a string is never cut
  // inside a surrogate pair, so each part is valid text on its own.
  function bodyParts(body) {
    const size = typeof body === 'string' ? body.length : body.byteLength
    if (size <= PART_SIZE) return [body]
    const parts = []
    for (let start = 0; start < size; ) {
      let end = Math.min(start + PART_SIZE, size)
      if (typeof body === 'string') {
        const last = body.charCodeAt(end - 1)
        if (end < size && last >= 0xd800 && last <= 0xdbff) end--
        parts.push(body.slice(start, end))
      } else {
        parts.push(body.subarray(start, end))
      }
      start = end
    }
    return parts
  }

  function readAnswer(call, response) {
    const id = Number(response.headers.get('Pavoli-Callback'))
    const type = (response.headers.get('Content-Type') || '').split(';')[0].trim().toLowerCase()
    const body =
      type === 'application/json' ? response.json() : type === 'text/plain' ? response.text() : response.arrayBuffer()
    return body.then(
      (value) => runCallback(id === call.ok || id === call.err ? id : call.err, id === call.ok || id === call.err ? value : 'the shell answered an unknown callback'),
      (e) => runCallback(call.err, 'unreadable answer from the shell: ' + errorText(e)),
    )
  }

  // One call over the bridge scheme: POST, the command as the path; a large
  // body in parts, each sent once the one before it has been taken.
  function sendOverScheme(call) {
    const raw = isBytes(call.args)
    const parts = bodyParts(raw ? asUint8(call.args) : JSON.stringify(call.args))
    const post = (index) => {
      const headers = {
        'Content-Type': raw ? 'application/octet-stream' : 'application/json',
        'Pavoli-Invoke-Key': KEY,
        'Pavoli-Callback': String(call.ok),
        'Pavoli-Error': String(call.err),
      }
      if (parts.length > 1) headers['Pavoli-Part'] = index + '/' + parts.length
      return fetch(ENDPOINT + encodeURIComponent(call.cmd), { method: 'POST', body: parts[index], headers })
    }
    const next = (index) =>
      post(index).then(
        (response) => {
          if (index === parts.length - 1 || Number(response.headers.get('Pavoli-Callback')) !== call.ok) {
            return readAnswer(call, response)
          }
          return next(index + 1)
        },
        (e) => {
          if (index > 0) {
            runCallback(call.err, 'the bridge scheme failed part-way through a call: ' + errorText(e))
            return
          }
          // The engine refused the bridge scheme: use script messages from now on.
          if (!viaMessages) console.warn('[bridge] the bridge scheme failed; switching to script messages')
          viaMessages = true
          sendOverMessage(call)
        },
      )
    next(0)
  }

  // One call over the reply-capable script-message channel.
  function sendOverMessage(call) {
    const raw = isBytes(call.args)
    const message = JSON.stringify({
      key: KEY,
      cmd: call.cmd,
      args: raw ? Array.from(asUint8(call.args)) : call.args,
      raw,
      ok: call.ok,
      err: call.err,
    })
    let sent
    try {
      sent = messageHandler().postMessage(message)
    } catch (e) {
      runCallback(call.err, errorText(e))
      return
    }
    Promise.resolve(sent).then(
      (reply) => {
        let value = reply.body
        if (reply.type === 'json') value = JSON.parse(reply.body)
        else if (reply.type === 'base64') value = fromBase64(reply.body)
        runCallback(reply.callback, value)
      },
      (e) => runCallback(call.err, errorText(e)),
    )
  }

  function transmit(call) {
    if (viaMessages) sendOverMessage(call)
    else sendOverScheme(call)
  }

  // Starting a request holds the page's thread for a moment; a burst of
  // thousands of calls made in one go would hold it for seconds. At most
  // SENDS_AT_ONCE calls start in one uninterrupted run of script; the rest
  // wait in order and start SENDS_AT_ONCE per task, so timers, input and
  // answers are handled in between. Calls of a later run do not wait behind
  // such a backlog: a burst cannot hold up the page's other calls.
  const SENDS_AT_ONCE = 64
  const outbox = []
  let sentInRun = 0
  let flushScheduled = false
  const wakeUp = typeof MessageChannel === 'function' ? new MessageChannel() : null

  function countSend() {
    if (sentInRun++ === 0) queueMicrotask(() => { sentInRun = 0 })
  }

  function scheduleFlush() {
    if (flushScheduled) return
    flushScheduled = true
    if (wakeUp) wakeUp.port2.postMessage(0)
    else setTimeout(flushOutbox, 0)
  }

  function flushOutbox() {
    flushScheduled = false
    const batch = outbox.splice(0, Math.max(0, SENDS_AT_ONCE - sentInRun))
    for (const call of batch) {
      countSend()
      transmit(call)
    }
    if (outbox.length) scheduleFlush()
  }
  if (wakeUp) wakeUp.port1.onmessage = flushOutbox

  function send(call) {
    if (sentInRun >= SENDS_AT_ONCE) {
      outbox.push(call)
      scheduleFlush()
      return
    }
    countSend()
    transmit(call)
  }

  function flushWhenReady() {
    pollTimer = 0
    if (!transportReady()) {
      pollTimer = setTimeout(flushWhenReady, POLL_MS)
      return
    }
    while (waiting.length) send(waiting.shift())
  }

  function invoke(cmd, args = {}) {
    return new Promise((resolve, reject) => {
      let ok = 0
      let err = 0
      ok = registerCallback((value) => { callbacks.delete(err); resolve(value) }, true)
      err = registerCallback((text) => { callbacks.delete(ok); reject(new Error(typeof text === 'string' ? text : errorText(text))) }, true)
      const call = { cmd: String(cmd), args: args === undefined ? {} : args, ok, err }
      if (!waiting.length && transportReady()) {
        send(call)
        return
      }
      waiting.push(call)
      if (!pollTimer) pollTimer = setTimeout(flushWhenReady, POLL_MS)
    })
  }

  // Host-to-page messages (BridgeChannel): the shell calls this with its key.
  function deliver(key, id, json) {
    if (key !== KEY) return
    runCallback(id, JSON.parse(json))
  }

  const bridge = { invoke, registerCallback, unregisterCallback }
  Object.defineProperty(bridge, '__deliver', { value: deliver })
  Object.defineProperty(window, '__SHELL_BRIDGE__', { value: Object.freeze(bridge), enumerable: false })
})()
