// Engine features that some of our libraries expect but older web views lack.

/** Installs `Promise.withResolvers` when the engine has none. */
export function installPolyfills(P = Promise) {
  if (typeof P.withResolvers === 'function') return
  Object.defineProperty(P, 'withResolvers', {
    configurable: true,
    writable: true,
    value: function withResolvers() {
      let resolve
      let reject
      const promise = new this((res, rej) => {
        resolve = res
        reject = rej
      })
      return { promise, resolve, reject }
    },
  })
}
