// A fetch-compatible adapter over the shell's HTTP service: the request goes
// out through the shell (free of the page's origin rules, with the shell's
// cookie jar) and the body streams back chunk by chunk.
import { invoke as bridgeInvoke } from './bridge.js'

const CANCELLED = 'Request cancelled'
const NULL_BODY_STATUSES = new Set([101, 103, 204, 205, 304])

function cancelled() {
  return new Error(CANCELLED)
}

function ignore() {}

// A listener on the signal that can be taken off again.
function onAbort(signal, fn) {
  if (!signal) return ignore
  signal.addEventListener('abort', fn, { once: true })
  return () => signal.removeEventListener('abort', fn)
}

function toHeaders(init) {
  if (init instanceof Headers) return new Headers(init)
  return new Headers(init ?? undefined)
}

// Headers as the shell sent them (Set-Cookie included); a pair the engine
// refuses is left out rather than failing the whole response.
function responseHeaders(pairs) {
  const headers = new Headers()
  for (const [name, value] of pairs ?? []) {
    try {
      headers.append(name, value)
    } catch {
      // not a valid header for this engine
    }
  }
  return headers
}

// Fixes a response's url and headers (and a status outside 200-599) to the
// shell's values, on the response and on every clone of it.
function pin(response, fixed) {
  const props = {
    url: { value: fixed.url, enumerable: true, writable: false, configurable: false },
    headers: { value: fixed.headers, enumerable: true, writable: false, configurable: false },
    clone: {
      value() {
        return pin(Response.prototype.clone.call(this), fixed)
      },
    },
  }
  if (fixed.status !== response.status) {
    props.status = { value: fixed.status, enumerable: true, writable: false, configurable: false }
    props.ok = { value: fixed.status >= 200 && fixed.status < 300, enumerable: true, writable: false, configurable: false }
  }
  return Object.defineProperties(response, props)
}

// Once a chunk shows that the body comes in large pieces, this many further
// reads are kept in flight behind the one the consumer waits for, so that the
// shell reads and the engine carries the next chunk while the page takes the
// current one. Small bodies and slow streams are read one call at a time.
const READ_AHEAD = 4
const LARGE_CHUNK = 64 * 1024
// A body up to this size comes back with the head, in one round trip; a
// larger one sends its start with the head and streams the rest.
const INLINE_BODY = 64 * 1024

function fromBase64(text) {
  if (typeof Uint8Array.fromBase64 === 'function') return Uint8Array.fromBase64(text)
  const binary = atob(text)
  const bytes = new Uint8Array(binary.length)
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i)
  return bytes
}

function bodyStream(invoke, rid, signal, readAhead, start = null) {
  let done = false
  let released = false
  let controller
  let seq = 0
  let ahead = 0
  const reads = [] // in seq order; the shell serves them in that order
  const read = () => {
    const answer = invoke('http.readBody', { rid, seq: seq++ })
    // A read still in flight when the body ends or is dropped fails; nobody waits for it.
    answer.catch(ignore)
    reads.push(answer)
  }
  const release = () => {
    if (released) return
    released = true
    invoke('http.cancelBody', { rid }).catch(ignore)
  }
  const stopListening = onAbort(signal, () => {
    if (done) return
    done = true
    release()
    controller.error(cancelled())
  })
  const finish = () => {
    done = true
    stopListening()
  }
  return new ReadableStream({
    start(c) {
      controller = c
      if (start?.length) c.enqueue(start)
    },
    async pull(c) {
      if (done) return
      if (!reads.length) read()
      const next = reads.shift()
      while (reads.length < ahead) read()
      let chunk
      try {
        chunk = new Uint8Array(await next)
      } catch (e) {
        if (done) return
        finish()
        release()
        c.error(e)
        return
      }
      if (done) return
      const last = chunk.length === 0 || chunk[chunk.length - 1] === 1
      const bytes = chunk.subarray(0, Math.max(0, chunk.length - 1))
      if (last) {
        // The shell dropped the body with its last chunk.
        released = true
        finish()
      } else {
        ahead = bytes.length >= LARGE_CHUNK ? readAhead : 0
        while (reads.length < ahead) read()
      }
      if (bytes.length) c.enqueue(bytes)
      if (last) c.close()
    },
    cancel() {
      if (done) return
      finish()
      release()
    },
  })
}

// `readAhead`: reads kept in flight ahead of the consumer on a large body;
// `inlineBody`: the largest body taken with the head (0: always stream).
export function createShellFetch(invoke, { readAhead = READ_AHEAD, inlineBody = INLINE_BODY } = {}) {
  return async function shellFetch(input, init = {}) {
    const signal = init?.signal ?? (input instanceof Request ? input.signal : undefined)
    if (signal?.aborted) throw cancelled()

    const { maxRedirections, connectTimeout, ...rest } = init ?? {}
    const headers = rest.headers !== undefined ? toHeaders(rest.headers) : new Headers()
    const request = new Request(input, rest)
    const buffer = new Uint8Array(await request.arrayBuffer())
    const data = buffer.length ? Array.from(buffer) : null
    request.headers.forEach((value, name) => {
      if (!headers.has(name)) headers.set(name, value)
    })
    const headerList = []
    headers.forEach((value, name) => headerList.push([name, value]))

    if (signal?.aborted) throw cancelled()
    const rid = await invoke('http.fetch', {
      clientConfig: {
        method: request.method,
        url: request.url,
        headers: headerList,
        data,
        maxRedirections,
        connectTimeout,
      },
    })
    if (signal?.aborted) {
      invoke('http.cancel', { rid }).catch(ignore)
      throw cancelled()
    }

    let abortSend
    const aborted = new Promise((_, reject) => {
      abortSend = () => {
        invoke('http.cancel', { rid }).catch(ignore)
        reject(cancelled())
      }
    })
    const stopAbortingSend = onAbort(signal, abortSend)
    const sent = invoke('http.send', inlineBody > 0 ? { rid, inlineBody } : { rid })
    let head
    try {
      head = await Promise.race([sent, aborted])
    } catch (e) {
      // An answer that comes after the abort still holds a body: drop it.
      sent.then((late) => late.rid !== undefined && invoke('http.cancelBody', { rid: late.rid }).catch(ignore), ignore)
      throw e
    } finally {
      stopAbortingSend()
    }
    const whole = typeof head.body === 'string'
    const release = () => {
      if (!whole) invoke('http.cancelBody', { rid: head.rid }).catch(ignore)
    }
    if (signal?.aborted) {
      release()
      throw cancelled()
    }

    let body = null
    if (NULL_BODY_STATUSES.has(head.status)) release()
    else if (whole) body = fromBase64(head.body)
    else body = bodyStream(invoke, head.rid, signal, readAhead, typeof head.bodyStart === 'string' ? fromBase64(head.bodyStart) : null)

    const fixed = { url: head.url, headers: responseHeaders(head.headers), status: head.status }
    const constructible = head.status >= 200 && head.status <= 599 ? head.status : 200
    let response
    try {
      response = new Response(body, { status: constructible, statusText: head.statusText ?? '' })
    } catch {
      response = new Response(body, { status: constructible })
    }
    return pin(response, fixed)
  }
}

export const shellFetch = createShellFetch(bridgeInvoke)
