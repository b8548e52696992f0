// The family service's endpoints, signing, tokens, media, storage stand-in and parents' page,
// against the real process on a free loopback port.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { buildDir, freePort, startFamilyService, writeSettingsFile } from './lib/family-service.mjs'

const binary = join(buildDir(), 'family-service')
const skip = existsSync(binary) ? false : 'needs PAVOLI_BUILD_DIR with family-service'

// A small real JPEG: SOI, APP0, EOI are enough for the storage stand-in, which checks the magic.
export const JPEG = Buffer.from('ffd8ffe000104a46494600010100000100010000ffd9', 'hex')

function uploadForm(token, key, file = JPEG) {
  const form = new FormData()
  form.append('token', token)
  form.append('key', key)
  form.append('file', new Blob([file], { type: 'image/jpeg' }), 'guard.jpg')
  return form
}

describe('family service API', { skip }, () => {
  let service, token, work
  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pavoli-fs-api-'))
    const settingsFile = join(work, 'deployment.env')
    writeSettingsFile(settingsFile, await freePort())
    service = await startFamilyService({ settingsFile })
    ;({ token } = await service.login())
  })
  after(async () => {
    await service?.stop()
    if (work) rmSync(work, { recursive: true, force: true })
  })

  test('time answers the service clock without a signature', async () => {
    const before = Date.now()
    const r = await service.api('/api/public/time', { sign: false })
    assert.equal(r.status, 200)
    assert.equal(typeof r.body.now, 'number')
    assert.ok(Math.abs(r.body.now - before) < 5000)
  })

  test('verify: the demo passcode gives a token and the family; a wrong one is refused', async () => {
    assert.match(service.passcode, /^\d{6}$/)
    const ok = await service.api('/api/kids/verify', { method: 'POST', body: { passcode: service.passcode } })
    assert.equal(ok.status, 200)
    assert.match(ok.body.token, /^[0-9a-f]{64}$/)
    assert.deepEqual(Object.keys(ok.body.family).sort(), [
      'dailyPlayMinutes', 'id', 'nickname', 'screenDistanceApp', 'screenDistanceEnabled', 'screenDistancePad',
      'screenDistancePc', 'snapshotEnabled', 'snapshotMaxPerEvent',
    ])
    assert.equal(typeof ok.body.family.id, 'number')
    const other = await service.api('/api/kids/verify', { method: 'POST', body: { passcode: '000000' } })
    assert.equal(other.status, 400)
    assert.equal(other.body.statusMessage, 'INVALID_PASSCODE')
  })

  test('family, collections (all and by type), detail by slug, episode play', async () => {
    const fam = await service.api('/api/kids/family', { token })
    assert.equal(fam.status, 200)
    assert.equal(fam.body.family.nickname, '豆豆')

    const all = await service.api('/api/kids/collections', { token })
    assert.equal(all.status, 200)
    const items = all.body.items
    assert.ok(items.length >= 8)
    for (const c of items) {
      assert.equal(typeof c.id, 'number')
      assert.equal(typeof c.slug, 'string')
      assert.ok(['video', 'music', 'book'].includes(c.type))
      assert.equal(typeof c.coverUrl, 'string')
      assert.equal(typeof c.episodeCount, 'number')
    }
    const bySlug = Object.fromEntries(items.map((c) => [c.slug, c]))
    assert.equal(bySlug['coming-soon'].episodeCount, 0)
    assert.equal(bySlug['ocean-hls'].ageMin, undefined) // absent ages
    assert.equal(bySlug['dino-team'].coverUrl, '') // no cover: the page falls back to the first episode's
    assert.match(bySlug['bobo-bear'].coverUrl, /^\/media\//) // a path on the service

    const music = await service.api('/api/kids/collections?type=music', { token })
    assert.deepEqual(music.body.items.map((c) => c.type), music.body.items.map(() => 'music'))
    assert.ok(music.body.items.length >= 2)

    const book = await service.api('/api/kids/collections/' + encodeURIComponent('小兔子找朋友'), { token })
    assert.equal(book.status, 200)
    assert.equal(book.body.type, 'book')
    assert.equal(book.body.episodes.length, 1)
    const pdf = book.body.episodes[0]
    assert.equal(pdf.mediaType, 'pdf')
    assert.match(pdf.resourceUrl, /\.pdf$/)

    const ocean = await service.api('/api/kids/collections/ocean-hls', { token })
    assert.match(ocean.body.episodes[0].resourceUrl, /\.m3u8$/)
    assert.deepEqual(ocean.body.episodes.map((e) => e.episodeNumber), [1, 2])
    assert.equal(ocean.body.episodes[1].coverUrl, undefined)

    const play = await service.api(`/api/kids/episodes/${pdf.id}/play`, { token })
    assert.equal(play.status, 200)
    assert.equal(play.body.resourceUrl, pdf.resourceUrl)
    const res = await fetch(play.body.resourceUrl)
    assert.equal(res.headers.get('content-type'), 'application/pdf')
    assert.equal((await res.arrayBuffer()).byteLength > 1000, true)
  })

  test('signature: missing, wrong, expired and replayed requests are refused', async () => {
    const missing = await service.api('/api/kids/family', { token, sign: false })
    assert.equal(missing.status, 403)
    assert.equal(missing.body.statusMessage, 'INVALID_SIGNATURE')

    const wrong = { ...service.sign(), 'X-Sign': 'f'.repeat(64) }
    const bad = await service.api('/api/kids/family', { token, sign: false, headers: wrong })
    assert.equal(bad.status, 403)
    assert.equal(bad.body.statusMessage, 'INVALID_SIGNATURE')

    for (const offset of [-10 * 60 * 1000, 10 * 60 * 1000]) {
      const old = await service.api('/api/kids/family', { token, sign: false, headers: service.sign({ now: Date.now() + offset }) })
      assert.equal(old.status, 403)
      assert.equal(old.body.statusMessage, 'REQUEST_EXPIRED')
    }
    // A clock 120 s behind is inside the window; one ahead by more than a few seconds is not
    // (its nonce would be kept the longer).
    const skewed = await service.api('/api/kids/family', { token, sign: false, headers: service.sign({ now: Date.now() - 120000 }) })
    assert.equal(skewed.status, 200)
    const ahead = await service.api('/api/kids/family', { token, sign: false, headers: service.sign({ now: Date.now() + 60000 }) })
    assert.equal(ahead.body.statusMessage, 'REQUEST_EXPIRED')

    const once = service.sign()
    assert.equal((await service.api('/api/kids/family', { token, sign: false, headers: once })).status, 200)
    const replay = await service.api('/api/kids/family', { token, sign: false, headers: once })
    assert.equal(replay.status, 403)
    assert.equal(replay.body.statusMessage, 'REPLAYED_NONCE')
  })

  test('tokens: missing or unknown gives 401', async () => {
    for (const t of [undefined, 'f'.repeat(64), 'not-a-token']) {
      const r = await service.api('/api/kids/collections', { token: t })
      assert.equal(r.status, 401, String(t))
      assert.equal(r.body.statusMessage, 'UNAUTHORIZED')
    }
  })

  test('snapshot: ticket, upload to the storage stand-in, report; the parents see it', async () => {
    const ticket = await service.api('/api/kids/snapshots/sign', { token })
    assert.equal(ticket.status, 200)
    const { key, uploadUrl } = ticket.body
    assert.match(key, /^snapshots\/\d+\/\d{8}\/[0-9a-f]+\.jpg$/)
    assert.equal(uploadUrl, service.baseUrl + '/storage/upload')
    const up = await fetch(uploadUrl, { method: 'POST', body: uploadForm(ticket.body.token, key), headers: { Origin: 'pavoli://localhost' } })
    assert.equal(up.status, 200)
    assert.equal(up.headers.get('access-control-allow-origin'), 'pavoli://localhost')
    assert.equal((await up.json()).key, key)

    const report = await service.api('/api/kids/snapshots', {
      method: 'POST', token, body: { key, kind: 'remind', distanceCm: 28.5, deviceClass: 'pc' },
    })
    assert.equal(report.status, 200)
    const again = await service.api('/api/kids/snapshots', {
      method: 'POST', token, body: { key, kind: 'remind', distanceCm: 28.5, deviceClass: 'pc' },
    })
    assert.equal(again.status, 409)

    const page = await fetch(service.baseUrl + '/admin/parent/families', { headers: { Authorization: service.parentsAuth } })
    const html = await page.text()
    const id = /\/admin\/parent\/snapshots\/(\d+)/.exec(html)?.[1]
    assert.ok(id, 'the snapshot is listed')
    assert.match(html, /28\.5 厘米/)
    const img = await fetch(`${service.baseUrl}/admin/parent/snapshots/${id}`, { headers: { Authorization: service.parentsAuth } })
    assert.equal(img.headers.get('content-type'), 'image/jpeg')
    assert.deepEqual(Buffer.from(await img.arrayBuffer()), JPEG)
    const anonymous = await fetch(`${service.baseUrl}/admin/parent/snapshots/${id}`)
    assert.equal(anonymous.status, 401)
  })

  test('activity reports are recorded and shown to parents', async () => {
    const list = await service.api('/api/kids/collections', { token })
    const c = list.body.items.find((x) => x.slug === 'bobo-bear')
    const detail = await service.api('/api/kids/collections/bobo-bear', { token })
    const e = detail.body.episodes[1]
    for (const body of [{ action: 'open_app' }, { action: 'view_collection', collectionId: c.id }, { action: 'play', collectionId: c.id, episodeId: e.id }]) {
      const r = await service.api('/api/kids/activity', { method: 'POST', token, body })
      assert.equal(r.status, 200, JSON.stringify(body))
    }
    const html = await (await fetch(service.baseUrl + '/admin/parent/families', { headers: { Authorization: service.parentsAuth } })).text()
    assert.match(html, /开始播放<\/td><td>小熊波波的一天<\/td><td>去公园<\/td><td>linux/)
    assert.match(html, /查看星球/)
    assert.match(html, /打开应用/)
  })

  test('versions and the update feed before any release', async () => {
    const v = await service.api('/api/versions', { sign: false })
    assert.equal(v.status, 200)
    assert.deepEqual(v.body, { latest: {} })
    const feedUrl = service.settings.PAVOLI_UPDATE_FEED_URL.replace('{{target}}', 'linux').replace('{{arch}}', 'x86_64')
      .replace('{{current_version}}', '0.1.31')
    const feed = await fetch(feedUrl)
    assert.equal(feed.status, 204)
  })

  test('media: types, ranges (206, suffix, 416) and HEAD', async () => {
    const detail = await service.api('/api/kids/collections/bobo-bear', { token })
    const mp4 = detail.body.episodes[0].resourceUrl
    const whole = await fetch(mp4)
    assert.equal(whole.status, 200)
    assert.equal(whole.headers.get('content-type'), 'video/mp4')
    assert.equal(whole.headers.get('accept-ranges'), 'bytes')
    const bytes = Buffer.from(await whole.arrayBuffer())
    assert.equal(bytes.subarray(4, 8).toString(), 'ftyp')
    // faststart: the movie header comes before the media data
    assert.ok(bytes.indexOf('moov') < bytes.indexOf('mdat'))

    const part = await fetch(mp4, { headers: { Range: 'bytes=4-7' } })
    assert.equal(part.status, 206)
    assert.equal(part.headers.get('content-range'), `bytes 4-7/${bytes.length}`)
    assert.equal(Buffer.from(await part.arrayBuffer()).toString(), 'ftyp')

    const suffix = await fetch(mp4, { headers: { Range: 'bytes=-16' } })
    assert.equal(suffix.status, 206)
    assert.deepEqual(Buffer.from(await suffix.arrayBuffer()), bytes.subarray(bytes.length - 16))

    const beyond = await fetch(mp4, { headers: { Range: `bytes=${bytes.length}-` } })
    assert.equal(beyond.status, 416)
    assert.equal(beyond.headers.get('content-range'), `bytes */${bytes.length}`)
    assert.equal((await beyond.json()).statusMessage, 'RANGE_NOT_SATISFIABLE')

    const head = await fetch(mp4, { method: 'HEAD' })
    assert.equal(head.status, 200)
    assert.equal(head.headers.get('content-length'), String(bytes.length))

    const ocean = await service.api('/api/kids/collections/ocean-hls', { token })
    const playlist = await fetch(ocean.body.episodes[0].resourceUrl)
    assert.equal(playlist.headers.get('content-type'), 'application/vnd.apple.mpegurl')
    const text = await playlist.text()
    const segment = text.split('\n').find((l) => l.endsWith('.ts'))
    const ts = await fetch(new URL(segment, ocean.body.episodes[0].resourceUrl))
    assert.equal(ts.headers.get('content-type'), 'video/mp2t')

    const songs = await service.api('/api/kids/collections/bedtime-songs', { token })
    const star = await service.api('/api/kids/collections/little-star', { token })
    assert.equal((await fetch(songs.body.episodes[0].resourceUrl)).headers.get('content-type'), 'audio/mpeg')
    assert.equal((await fetch(star.body.episodes[0].resourceUrl)).headers.get('content-type'), 'audio/mp4')
    const cover = await fetch(service.baseUrl + detail.body.coverUrl)
    assert.equal(cover.headers.get('content-type'), 'image/png')
  })

  test('CORS: the page origins are allowed with the signature headers; others are not', async () => {
    for (const origin of ['pavoli://localhost', 'http://localhost:1420', 'http://127.0.0.1:45678']) {
      const pre = await fetch(service.baseUrl + '/api/kids/collections', {
        method: 'OPTIONS',
        headers: { Origin: origin, 'Access-Control-Request-Method': 'GET', 'Access-Control-Request-Headers': 'authorization,x-sign,x-nonce,x-timestamp,x-client-type,content-type' },
      })
      assert.equal(pre.status, 204, origin)
      assert.equal(pre.headers.get('access-control-allow-origin'), origin)
      const allowed = pre.headers.get('access-control-allow-headers').toLowerCase()
      for (const h of ['authorization', 'x-sign', 'x-nonce', 'x-timestamp', 'x-client-type', 'content-type'])
        assert.ok(allowed.includes(h), h)
    }
    const evil = await fetch(service.baseUrl + '/api/kids/collections', {
      method: 'OPTIONS', headers: { Origin: 'https://evil.example', 'Access-Control-Request-Method': 'GET' },
    })
    assert.equal(evil.status, 403)
    assert.equal(evil.headers.get('access-control-allow-origin'), null)
    const time = await fetch(service.baseUrl + '/api/public/time', { headers: { Origin: 'https://evil.example' } })
    assert.equal(time.headers.get('access-control-allow-origin'), null)
  })

  test("parents' page: password, escaping, CSRF and editing the settings the client reads", async () => {
    const page = service.baseUrl + '/admin/parent/families'
    assert.equal((await fetch(page)).status, 401)
    const wrong = 'Basic ' + Buffer.from('parent:wrong').toString('base64')
    assert.equal((await fetch(page, { headers: { Authorization: wrong } })).status, 401)
    const html = await (await fetch(page, { headers: { Authorization: service.parentsAuth } })).text()
    const csrf = /name="csrf" value="([0-9a-f]+)"/.exec(html)[1]
    const familyId = /action="\/admin\/parent\/families\/(\d+)"/.exec(html)[1]

    const form = (fields) => fetch(`${page}/${familyId}`, {
      method: 'POST', redirect: 'manual',
      headers: { Authorization: service.parentsAuth, 'Content-Type': 'application/x-www-form-urlencoded' },
      body: new URLSearchParams(fields).toString(),
    })
    const base = {
      nickname: '<script>豆</script>', dailyPlayMinutes: '45', screenDistanceEnabled: 'on',
      screenDistanceApp: '25', screenDistancePad: '35', screenDistancePc: '60', snapshotMaxPerEvent: '3',
    }
    const forged = await form({ ...base, csrf: '0'.repeat(64) })
    assert.equal(forged.status, 403)
    const saved = await form({ ...base, csrf, passcode: '24682468' })
    assert.equal(saved.status, 303)

    const location = saved.headers.get('location')
    assert.match(location, new RegExp(`/admin/parent/families\\?saved=${familyId}$`))
    const after = await (await fetch(new URL(location, page), { headers: { Authorization: service.parentsAuth } })).text()
    assert.ok(!after.includes('<script>豆</script>'))
    assert.ok(after.includes('&lt;script&gt;豆&lt;/script&gt;'))
    assert.match(after, /设置已保存/)

    const fam = await service.api('/api/kids/family', { token })
    assert.deepEqual(fam.body.family, {
      id: Number(familyId), nickname: '<script>豆</script>', dailyPlayMinutes: 45, screenDistanceEnabled: true,
      screenDistanceApp: 25, screenDistancePad: 35, screenDistancePc: 60, snapshotEnabled: 0, snapshotMaxPerEvent: 3,
    })
    // Snapshots are switched off now: no tickets.
    const ticket = await service.api('/api/kids/snapshots/sign', { token })
    assert.equal(ticket.status, 403)
    // The new passcode works, the demo one no longer does.
    assert.equal((await service.api('/api/kids/verify', { method: 'POST', body: { passcode: '24682468' } })).status, 200)
    const old = await service.api('/api/kids/verify', { method: 'POST', body: { passcode: service.passcode } })
    assert.equal(old.body.statusMessage, 'INVALID_PASSCODE')
  })
})
