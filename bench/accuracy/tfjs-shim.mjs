// TensorFlow.js as face-api's unbundled module imports it (see node-hooks.mjs).
export * from '@tensorflow/tfjs-core'
import '@tensorflow/tfjs-core/dist/public/chained_ops/register_all_chained_ops.js'
