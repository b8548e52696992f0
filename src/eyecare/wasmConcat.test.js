// @vitest-environment node
// The replacement Concat kernel on the real tfjs wasm backend: whatever it is
// given, it must give what the backend's own kernel gave.
import { describe, it, expect, beforeAll } from 'vitest'
import * as tf from '@tensorflow/tfjs-core'
import '@tensorflow/tfjs-backend-wasm'
import { installWasmConcat } from './wasmConcat.js'

const seq = (shape, dtype = 'float32', from = 0) =>
  tf.tensor(
    Array.from({ length: shape.reduce((a, b) => a * b, 1) }, (_, i) => (dtype === 'bool' ? (i + from) % 3 === 0 : i + from + 0.5)),
    shape,
    dtype,
  )

// [what, inputs, axis]
const CASES = [
  ['face-api normalisation: three one-channel planes, last axis', () => [seq([1, 224, 224, 1]), seq([1, 224, 224, 1], 'float32', 7), seq([1, 224, 224, 1], 'float32', 9)], 3],
  ['face-api padding to a square: long rows', () => [seq([1, 240, 320, 3]), seq([1, 80, 320, 3], 'float32', 3)], 1],
  ['rows short and long mixed, negative axis', () => [seq([4, 2, 40]), seq([4, 2, 1], 'float32', 5), seq([4, 2, 33], 'float32', 11)], -1],
  ['first axis (one row)', () => [seq([2, 3]), seq([5, 3], 'float32', 1)], 0],
  ['int32', () => [seq([3, 4], 'int32'), seq([3, 2], 'int32', 4)], 1],
  ['bool', () => [seq([3, 4], 'bool'), seq([3, 2], 'bool', 1)], 1],
  ['an empty input among others', () => [seq([3, 0]), seq([3, 2]), seq([3, 1], 'float32', 2)], 1],
  ['one input', () => [seq([2, 2])], 1],
  ['strings', () => [tf.tensor([['a'], ['b']]), tf.tensor([['c', 'd'], ['e', 'f']])], 1],
]

describe('the wasm backend Concat kernel, replaced', () => {
  const expected = []
  beforeAll(async () => {
    await tf.setBackend('wasm')
    for (const [, make, axis] of CASES) expected.push(tf.tidy(() => tf.concat(make(), axis).arraySync()))
    expect(installWasmConcat(tf)).toBe(true)
  })

  it.each(CASES.map((c, i) => [c[0], i]))('%s: the same result as the original', (_, i) => {
    const [, make, axis] = CASES[i]
    const before = tf.memory().numTensors
    const out = tf.tidy(() => tf.concat(make(), axis).arraySync())
    expect(out).toEqual(expected[i])
    expect(tf.memory().numTensors).toBe(before)
  })

  it('refuses shapes that do not fit as the original does, and installs once', () => {
    expect(() => tf.concat([seq([2, 3]), seq([3, 3])], 1)).toThrow(/does not match/)
    expect(installWasmConcat(tf)).toBe(false)
  })

  it('leaves an engine without a wasm Concat kernel alone', () => {
    expect(installWasmConcat({ getKernel: () => undefined })).toBe(false)
  })
})
