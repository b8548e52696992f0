// Where the family service lives and how requests reach it: inside the shell
// through the shell's HTTP service, in a plain browser through its own fetch.
import { SERVICE_BASE_URL } from '../config.js'
import { IN_SHELL } from './bridge.js'
import { shellFetch } from './shellFetch.js'

const baseUrl = SERVICE_BASE_URL.replace(/\/+$/, '')

/** The service's base URL without a trailing "/", followed by `path` (which begins with "/"). */
export function serviceUrl(path) {
  return baseUrl + path
}

/**
 * Sends a request: method, headers and body pass unchanged. A failed transport
 * rejects; an HTTP error status resolves like any other answer.
 * @returns {Promise<Response>}
 */
export function transportFetch(url, init) {
  return IN_SHELL ? shellFetch(url, init) : globalThis.fetch(url, init)
}
