// The page side of the shell's command bridge. Whether the page runs inside the
// shell is decided once, at load, by the presence of the bridge object that the
// shell injects before any page script.

const bridge = typeof window !== 'undefined' && window.__SHELL_BRIDGE__ ? window.__SHELL_BRIDGE__ : null

export const IN_SHELL = bridge !== null

export function shellBridge() {
  return bridge
}

// Calls a host command. Rejects outside the shell.
export function invoke(command, args = {}) {
  if (!bridge) return Promise.reject(new Error('not running inside the shell'))
  return bridge.invoke(command, args)
}

// A stream of messages from the host (the update download's progress, for
// example). Put the channel into a command's arguments: it serialises to
// "__CHANNEL__:" + its callback number. The host sends {index, message} for
// each message and {index, end: true} after the last; the channel hands the
// messages to `onmessage` strictly in index order, holding back early ones,
// and forgets its callback once the end has arrived and everything before it
// was handed on. A handler that throws does not stop delivery: the first error
// is rethrown once the waiting messages have been handed on.
export class BridgeChannel {
  #bridge
  #id
  #next = 0
  #held = new Map()
  #end = null
  #closed = false

  constructor(onmessage, host = bridge) {
    if (!host) throw new Error('not running inside the shell')
    this.onmessage = typeof onmessage === 'function' ? onmessage : () => {}
    this.#bridge = host
    this.#id = host.registerCallback((data) => this.#receive(data), false)
  }

  get id() {
    return this.#id
  }

  get closed() {
    return this.#closed
  }

  #receive(data) {
    if (this.#closed || !data || typeof data !== 'object' || !Number.isInteger(data.index)) return
    if (data.end) this.#end = data.index
    else if (data.index >= this.#next) this.#held.set(data.index, data.message)
    const errors = []
    while (this.#held.has(this.#next)) {
      const message = this.#held.get(this.#next)
      this.#held.delete(this.#next)
      this.#next += 1
      try {
        this.onmessage(message)
      } catch (e) {
        errors.push(e)
      }
    }
    if (this.#end !== null && this.#next >= this.#end) {
      this.#closed = true
      this.#bridge.unregisterCallback(this.#id)
    }
    if (errors.length) throw errors[0]
  }

  toJSON() {
    return `__CHANNEL__:${this.#id}`
  }
}
