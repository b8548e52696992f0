// Device permissions in the real shell: camera and microphone without a
// prompt (WebKit's mock devices in the test variant), nothing else.
import { test, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { launchShell } from './lib/shell.mjs'

let shell
before(async () => {
  shell = await launchShell()
})
after(async () => {
  await shell?.close()
})

test('getUserMedia for camera and microphone together is granted without a prompt', async () => {
  const r = await shell.evalAsync(`
    const stream = await navigator.mediaDevices.getUserMedia({ video: true, audio: true })
    const kinds = stream.getTracks().map((t) => t.kind + ':' + t.readyState).sort()
    stream.getTracks().forEach((t) => t.stop())
    return kinds`)
  assert.deepEqual(r, ['audio:live', 'video:live'])
})

test('camera alone and microphone alone are granted too', async () => {
  for (const constraints of [{ video: true }, { audio: true }]) {
    const kinds = await shell.evalAsync(
      `const s = await navigator.mediaDevices.getUserMedia(arguments[0])
       const k = s.getTracks().map((t) => t.kind)
       s.getTracks().forEach((t) => t.stop())
       return k`,
      constraints,
    )
    assert.deepEqual(kinds, Object.keys(constraints))
  }
})

test('geolocation is not granted', async () => {
  const r = await shell.evalAsync(`
    return await new Promise((resolve) => navigator.geolocation.getCurrentPosition(
      () => resolve('granted'), (e) => resolve('error ' + e.code), { timeout: 20000 }))`)
  assert.equal(r, 'error 1') // PERMISSION_DENIED
})
