// Lets Node load face-api's unbundled module on the installed TensorFlow.js
// packages: its imports of the umbrella package and of the WebGL backend,
// which are not installed, become tfjs-core with its chained operations and
// nothing; the wasm backend is the installed package's Node build.
import { register } from 'node:module'

if (!globalThis.__accuracyHooks) {
  globalThis.__accuracyHooks = true
  register(import.meta.url, import.meta.url)
}

const SHIM = new URL('./tfjs-shim.mjs', import.meta.url).href

export async function resolve(specifier, context, next) {
  if (specifier === '@tensorflow/tfjs/dist/index.js') return { url: SHIM, shortCircuit: true }
  if (specifier === '@tensorflow/tfjs-backend-webgl/dist/index.js') return { url: 'data:text/javascript,export{}', shortCircuit: true }
  if (specifier === '@tensorflow/tfjs-backend-wasm/dist/index.js') return next('@tensorflow/tfjs-backend-wasm', context)
  // tfjs-core's ES modules name their neighbours without the extension
  if (specifier.startsWith('.') && !/\.m?js$/.test(specifier) && context.parentURL?.includes('/@tensorflow/')) {
    return next(specifier + '.js', context)
  }
  return next(specifier, context)
}
