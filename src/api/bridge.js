// The page side of the shell's command bridge. Whether the page runs inside the
// shell is decided once, at load, by the presence of the bridge object that the
// shell injects before any page script.

const bridge = typeof window !== 'undefined' && window.__SHELL_BRIDGE__ ? window.__SHELL_BRIDGE__ : null

export const IN_SHELL = bridge !== null

export function shellBridge() {
  return bridge
}

// Calls a host command. Rejects outside the shell.
export function invoke(command, args = {}, options) {
  if (!bridge) return Promise.reject(new Error('not running inside the shell'))
  return bridge.invoke(command, args, options)
}
