// Where the family service lives and how requests reach it: inside the shell
// through the shell's HTTP service, in a plain browser through its own fetch.
import { IN_SHELL } from './bridge.js'
import { currentConnection } from './connection.js'
import { shellFetch } from './shellFetch.js'

/**
 * The service's base URL without a trailing "/" (the build's, or the paired
 * service's), followed by `path` (which begins with "/").
 */
export function serviceUrl(path) {
  return currentConnection().baseUrl + path
}

/**
 * Sends a request: method, headers and body pass unchanged. A failed transport
 * rejects; an HTTP error status resolves like any other answer.
 * @returns {Promise<Response>}
 */
export function transportFetch(url, init) {
  return IN_SHELL ? shellFetch(url, init) : globalThis.fetch(url, init)
}
