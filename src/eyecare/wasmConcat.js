// A faster Concat for tfjs's wasm backend. Its own kernel copies each row of
// each input with `subarray` + `set`; face-api's input normalisation joins
// three 224 × 224 × 1 planes along the last axis, which makes that 150,000
// one-element copies and a new typed-array view for each: about 9 ms in
// Chromium and well over 40 ms in WebKit's engine, more than the rest of the
// detector. Short rows are copied element by element here instead.

// Rows up to this length are copied in a loop; longer ones with `set`.
const LOOP_ROW = 32

/**
 * Joins `sources` row by row into `out`: row r of the result is row r of
 * each source in turn, source i's rows being `rowLengths[i]` long.
 * @param {ArrayLike<number>[]} sources
 * @param {number[]} rowLengths
 * @param {number} rows
 * @param {{ [i: number]: number, set: Function }} out a typed array of rows × Σ rowLengths
 */
export function concatRows(sources, rowLengths, rows, out) {
  let o = 0
  for (let r = 0; r < rows; r++) {
    for (let i = 0; i < sources.length; i++) {
      const n = rowLengths[i]
      const src = sources[i]
      let k = r * n
      if (n > LOOP_ROW) {
        out.set(src.subarray(k, k + n), o)
        o += n
      } else {
        const end = k + n
        while (k < end) out[o++] = src[k++]
      }
    }
  }
  return out
}

/**
 * Replaces the wasm backend's Concat kernel with one that copies through
 * `concatRows`; strings, empty inputs and single inputs still go to the
 * original kernel. Does nothing when the backend has no Concat kernel.
 * @param {any} tf face-api.js's tfjs namespace
 */
export function installWasmConcat(tf) {
  const original = tf.getKernel?.('Concat', 'wasm')
  if (!original || original.fast) return false
  const { util, backend_util: backendUtil } = tf
  const kernelFunc = (args) => {
    const { inputs, backend, attrs } = args
    const simple =
      inputs.length > 1 &&
      inputs.every((t) => t.dtype === inputs[0].dtype && t.dtype !== 'string' && util.sizeFromShape(t.shape) > 0)
    if (!simple) return original.kernelFunc(args)
    const shapes = inputs.map((t) => t.shape)
    const axis = util.parseAxisParam(attrs.axis, shapes[0])[0]
    backendUtil.assertParamsConsistent(shapes, axis)
    const out = backend.makeOutput(backendUtil.computeOutShape(shapes, axis), inputs[0].dtype)
    concatRows(
      inputs.map((t) => backend.typedArrayFromHeap(t)),
      shapes.map((s) => util.sizeFromShape(s.slice(axis))),
      util.sizeFromShape(shapes[0].slice(0, axis)),
      backend.typedArrayFromHeap(out),
    )
    return out
  }
  tf.unregisterKernel('Concat', 'wasm')
  tf.registerKernel({ ...original, kernelFunc, fast: true })
  return true
}
