// The road of one snapshot: a single-use ticket from the family service, the
// picture posted as a form straight to the object storage with the page's own
// fetch, then the report that lists it with the family's records.
import { reportSnapshot, signSnapshot } from '../api/endpoints.js'

/** The object storage's upload form: "token", "key" and "file" ("guard.jpg"), in this order. */
export function snapshotForm(ticket, blob) {
  const form = new FormData()
  form.append('token', ticket.token)
  form.append('key', ticket.key)
  form.append('file', blob, 'guard.jpg')
  return form
}

/**
 * Uploads and reports one picture. Never throws.
 * @param {Blob} blob the JPEG
 * @param {{kind: 'remind'|'pause', distanceCm: number, deviceClass: 'app'|'pad'|'pc'}} fields
 * @param {{signal?: AbortSignal, sign?: Function, report?: Function, fetch?: typeof fetch}} [deps]
 *   `signal` drops the picture when it is aborted before the object storage has it (the child
 *   left); the service calls and fetch are replaceable in tests
 * @returns {Promise<boolean>} true when the picture was stored and reported
 */
export async function uploadSnapshot(blob, fields, deps = {}) {
  const sign = deps.sign ?? signSnapshot
  const report = deps.report ?? reportSnapshot
  const send = deps.fetch ?? ((url, init) => globalThis.fetch(url, init))
  const { signal } = deps
  const dropped = () => {
    console.info('[snapshot] 播放已结束，抓拍不再上传')
    return false
  }
  try {
    if (signal?.aborted) return dropped()
    const ticket = await sign()
    if (signal?.aborted) return dropped()
    const answer = await send(ticket.uploadUrl, { method: 'POST', body: snapshotForm(ticket, blob), signal })
    if (!answer.ok) {
      console.warn('[snapshot] 七牛上传失败', answer.status, ticket.key)
      return false
    }
    await report({ key: ticket.key, kind: fields.kind, distanceCm: fields.distanceCm, deviceClass: fields.deviceClass })
    return true
  } catch (e) {
    if (signal?.aborted) return dropped()
    console.warn('[snapshot] 抓拍上传失败：', e?.message ?? e)
    return false
  }
}
