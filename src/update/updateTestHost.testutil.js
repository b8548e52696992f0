// A stand-in for the shell's bridge and the versions endpoint, for the update tests.
import { vi } from 'vitest'

export const LINUX_UA = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15'

/**
 * `handlers` answer commands by name: (args, host) => value. A channel in the
 * arguments can be fed with host.emit(channel, [messages...]).
 */
export function fakeHost(handlers = {}) {
  const callbacks = new Map()
  let next = 1
  const host = {
    callbacks,
    calls: [],
    registerCallback: vi.fn((fn) => {
      const id = next++
      callbacks.set(id, fn)
      return id
    }),
    unregisterCallback: vi.fn((id) => callbacks.delete(id)),
    invoke: vi.fn(async (command, args = {}) => {
      host.calls.push(command)
      const handler = handlers[command]
      if (!handler) throw new Error(`unexpected command ${command}`)
      return handler(args, host)
    }),
    // Sends messages and the end marker in index order to the channel's callback.
    emit(channel, messages) {
      const fn = callbacks.get(channel.id)
      messages.forEach((message, index) => fn({ index, message }))
      fn({ index: messages.length, end: true })
    },
  }
  return host
}

/** A fetch answering the versions endpoint with `body` (or failing with `status`). */
export function versionsFetch(body, status = 200) {
  return vi.fn(async () => ({ ok: status >= 200 && status < 300, status, json: async () => body }))
}

export function shellHandlers(overrides = {}) {
  return {
    'app.version': () => '0.1.31',
    'updater.check': () => ({ rid: 7, currentVersion: '0.1.31', version: '0.2.0', date: null, body: null, rawJson: {} }),
    'updater.downloadAndInstall': ({ onEvent }, host) => {
      host.emit(onEvent, [
        { event: 'Started', data: { contentLength: 200 } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Progress', data: { chunkLength: 100 } },
        { event: 'Finished' },
      ])
    },
    'resources.close': () => null,
    'process.restart': () => null,
    'opener.openUrl': () => null,
    ...overrides,
  }
}
