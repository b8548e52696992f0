// A stand-in for the family service in unit tests: a fetch function that
// answers the time endpoint and hands every other request to `handle`.
import { vi } from 'vitest'

export function jsonResponse(body, status = 200) {
  return new Response(typeof body === 'string' ? body : JSON.stringify(body), {
    status,
    headers: { 'Content-Type': 'application/json' },
  })
}

/**
 * @param {object} options
 * @param {(req: {path: string, init: object}) => Response|Promise<Response>} [options.handle]
 * @param {() => Response|Promise<Response>} [options.time] answer of "/api/public/time"
 */
export function fakeService({ handle = () => jsonResponse({ ok: true }), time } = {}) {
  const requests = []
  const timeRequests = []
  const fetch = vi.fn(async (url, init = {}) => {
    const u = new URL(url)
    const req = { url, path: u.pathname + u.search, init, headers: init.headers ?? {} }
    if (u.pathname === '/api/public/time') {
      timeRequests.push(req)
      return time ? time() : jsonResponse({ now: Date.now() })
    }
    requests.push(req)
    return handle(req)
  })
  return { fetch, requests, timeRequests }
}
