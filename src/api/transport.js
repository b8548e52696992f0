// Where the family service lives and how requests reach it: inside the shell
// through the shell's HTTP service, in a plain browser through its own fetch.
import { SERVICE_BASE_URL } from '../config.js'
import { IN_SHELL } from './bridge.js'
// The shell adapter is loaded lazily and only inside the shell.
const shellFetchModule = import.meta.glob('./shellFetch.js')['./shellFetch.js']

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
  if (!IN_SHELL) return globalThis.fetch(url, init)
  if (!shellFetchModule) return Promise.reject(new Error('shellFetch is not available'))
  return shellFetchModule().then((m) => m.shellFetch(url, init))
}
