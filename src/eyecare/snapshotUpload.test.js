// @vitest-environment node
// (Node's own FormData and Blob are the standard ones, as in the web view)
import { describe, it, expect, vi } from 'vitest'
import { uploadSnapshot } from './snapshotUpload.js'

const ticket = { token: 'tok-1', key: 'snapshots/7/20261216/ab.jpg', uploadUrl: 'http://127.0.0.1:9/storage/upload' }
const fields = { kind: 'remind', distanceCm: 42, deviceClass: 'pc' }
const jpeg = () => new Blob([new Uint8Array([0xff, 0xd8, 0xff, 0xd9])], { type: 'image/jpeg' })

function setup({ status = 200, sign = async () => ticket, report = vi.fn(async () => {}), fetchError } = {}) {
  const sent = []
  const fetch = vi.fn(async (url, init) => {
    sent.push({ url, init })
    if (fetchError) throw fetchError
    return { ok: status >= 200 && status < 300, status }
  })
  return { deps: { sign, report, fetch }, sent, report }
}

describe('snapshot upload', () => {
  it('posts the form with token, key and file "guard.jpg" in that order, then reports exactly the four fields', async () => {
    const { deps, sent, report } = setup()
    const blob = jpeg()
    expect(await uploadSnapshot(blob, { ...fields, extra: 'dropped' }, deps)).toBe(true)
    expect(sent).toHaveLength(1)
    expect(sent[0].url).toBe(ticket.uploadUrl)
    expect(sent[0].init.method).toBe('POST')
    expect(sent[0].init.headers).toBeUndefined()
    const parts = [...sent[0].init.body.entries()]
    expect(parts.map(([name]) => name)).toEqual(['token', 'key', 'file'])
    expect(parts[0][1]).toBe('tok-1')
    expect(parts[1][1]).toBe(ticket.key)
    expect(parts[2][1].name).toBe('guard.jpg')
    expect(parts[2][1].size).toBe(4)
    const encoded = await new Response(sent[0].init.body).text()
    expect(encoded).toMatch(/Content-Disposition: form-data; name="file"; filename="guard.jpg"\r\nContent-Type: image\/jpeg/)
    expect(report).toHaveBeenCalledTimes(1)
    expect(report.mock.calls[0][0]).toEqual({ key: ticket.key, kind: 'remind', distanceCm: 42, deviceClass: 'pc' })
  })

  it.each([
    ['a storage refusal (403)', { status: 403 }, ['[snapshot] 七牛上传失败', 403, ticket.key], false],
    ['a refused ticket', { sign: async () => Promise.reject(new Error('SNAPSHOTS_DISABLED')) }, ['[snapshot] 抓拍上传失败：', 'SNAPSHOTS_DISABLED'], false],
    ['a network failure', { fetchError: new TypeError('Failed to fetch') }, ['[snapshot] 抓拍上传失败：', 'Failed to fetch'], false],
    ['a failed report', { report: vi.fn(async () => Promise.reject(new Error('ALREADY_REPORTED'))) }, ['[snapshot] 抓拍上传失败：', 'ALREADY_REPORTED'], true],
  ])('%s gives false after one warning', async (_, options, warning, reported) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const { deps, report } = setup(options)
    expect(await uploadSnapshot(jpeg(), fields, deps)).toBe(false)
    expect(warn).toHaveBeenCalledTimes(1)
    expect(warn.mock.calls[0]).toEqual(warning)
    expect(report.mock.calls.length > 0).toBe(reported)
  })
})

describe('a snapshot dropped on its way', () => {
  it('aborted while the ticket is fetched: nothing is sent or reported; while sending: the request is cancelled', async () => {
    const info = vi.spyOn(console, 'info').mockImplementation(() => {})
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const early = new AbortController()
    const a = setup({ sign: async () => (early.abort(), ticket) })
    expect(await uploadSnapshot(jpeg(), fields, { ...a.deps, signal: early.signal })).toBe(false)
    expect(a.sent).toHaveLength(0)
    expect(a.report).not.toHaveBeenCalled()

    const late = new AbortController()
    const b = setup()
    b.deps.fetch = vi.fn((url, init) => {
      late.abort()
      expect(init.signal).toBe(late.signal)
      return Promise.reject(new DOMException('aborted', 'AbortError'))
    })
    expect(await uploadSnapshot(jpeg(), fields, { ...b.deps, signal: late.signal })).toBe(false)
    expect(b.report).not.toHaveBeenCalled()
    expect(info.mock.calls).toEqual([['[snapshot] 播放已结束，抓拍不再上传'], ['[snapshot] 播放已结束，抓拍不再上传']])
    expect(warn).not.toHaveBeenCalled()
  })
})
