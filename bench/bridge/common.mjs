// What the bridge benchmarks share: a loopback server answering a 64 MiB body,
// the page-side reader that drains a response, and the median of the rounds.
import http from 'node:http'

export const BODY_BYTES = 64 * 1024 * 1024

// Serves BODY_BYTES at /body (CORS allowed) on the first free one of the few
// loopback development origins the page's policy lets its own fetch reach.
// Resolves with { url, close() }.
export async function startBodyServer() {
  const block = Buffer.alloc(1024 * 1024, 0x5a)
  const server = http.createServer((req, res) => {
    res.writeHead(200, {
      'content-type': 'application/octet-stream',
      'content-length': String(BODY_BYTES),
      'access-control-allow-origin': '*',
    })
    let sent = 0
    const pump = () => {
      while (sent < BODY_BYTES) {
        sent += block.length
        if (!res.write(block)) return res.once('drain', pump)
      }
      res.end()
    }
    pump()
  })
  let port
  for (const candidate of [11435, 14201, 3000]) {
    try {
      await new Promise((resolve, reject) => {
        server.once('error', reject)
        server.listen(candidate, '127.0.0.1', resolve)
      })
      port = candidate
      break
    } catch {}
  }
  if (!port) throw new Error('none of the loopback ports the page policy allows is free')
  return { url: `http://127.0.0.1:${port}/body`, close: () => server.close() }
}

// Page-side source: `drain(response)` reads a body to its end and resolves
// with its length in bytes.
export const DRAIN = `async function drain(response) {
           const reader = response.body.getReader()
           let n = 0
           for (;;) { const { done, value } = await reader.read(); if (done) return n; n += value.byteLength }
         }`

export const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)]
