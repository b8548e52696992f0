// The camera distance guard on the video page in Chromium, whose fake camera
// shows a real photograph of a face filling most of the picture (far closer
// than the demo family's 50 cm): the too-close toast with the volume ducked,
// the distance pause after three reminders and the button that resumes, one
// snapshot uploaded to the real family service with a single-use ticket and
// reported, stored as a JPEG; and the camera given back when the page is left.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { promisify } from 'node:util'
import { launchBrowser, openPage, serveDir, waitFor } from './lib/browser.mjs'
import { startFamilyService } from './lib/family-service.mjs'
import { pageDir, pageErrors, skipBrowser as skip, sqlite, storageFor } from './lib/player-fixture.mjs'
import { databaseFile } from './browse-fixture.mjs'
import { pollUntil } from './lib/shell.mjs'

const run = promisify(execFile)
const FACE = new URL('./fixtures/distance-face.jpg', import.meta.url).pathname

// A short 640 × 480 .y4m of the face, cropped to 4:3 so that it fills the picture.
async function closeFaceVideo(dir) {
  const file = join(dir, 'close-face.y4m')
  await run('ffmpeg', ['-loglevel', 'error', '-y', '-loop', '1', '-i', FACE, '-vf',
    'crop=240:180:0:20,scale=640:480,format=yuv420p', '-r', '5', '-frames:v', '5', file])
  return file
}

// Page-side probes and hooks.
const RECORD_CAMERA = (s) => {
  if (!sessionStorage.getItem('seeded')) {
    sessionStorage.setItem('seeded', '1')
    for (const [k, v] of Object.entries(s.storage)) localStorage.setItem(k, v)
  }
  window.__cameraStreams = []
  const original = navigator.mediaDevices.getUserMedia.bind(navigator.mediaDevices)
  navigator.mediaDevices.getUserMedia = async (constraints) => {
    const stream = await original(constraints)
    window.__cameraStreams.push(stream)
    return stream
  }
}
const TOAST = () => document.querySelector('.video-player__toast')?.textContent.trim() || null
const VIDEO = () => {
  const v = document.querySelector('.video-player video')
  return v ? { paused: v.paused, volume: v.volume } : null
}
const PAUSE_SHOWN = () =>
  [...document.querySelectorAll('.video-modal')].some((m) => m.textContent.includes('我坐远啦'))
const LIVE_TRACKS = () =>
  window.__cameraStreams.flatMap((s) => s.getTracks()).filter((t) => t.readyState === 'live').length

describe('camera distance guard on the video page', { skip }, () => {
  let service, site, browser, scratch, token, family, db

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'pavoli-distance-'))
    const video = await closeFaceVideo(scratch)
    service = await startFamilyService()
    db = databaseFile(service.dataDir)
    ;({ token, family } = await service.login())
    const origin = new URL(service.baseUrl).origin
    site = await serveDir(pageDir, {
      policy: 'shell',
      policyExtra: { 'connect-src': origin, 'img-src': origin, 'media-src': origin },
    })
    browser = await launchBrowser({
      args: [
        '--autoplay-policy=no-user-gesture-required',
        '--use-fake-device-for-media-stream',
        '--use-fake-ui-for-media-stream',
        `--use-file-for-fake-video-capture=${video}`,
      ],
    })
  })

  after(async () => {
    await browser?.close()
    await site?.close()
    await service?.stop()
    if (scratch) rmSync(scratch, { recursive: true, force: true })
  })

  it('reminds, pauses after three reminders, resumes, uploads one snapshot, and gives the camera back on leaving', async () => {
    assert.equal(family.screenDistanceEnabled, true)
    assert.equal(family.screenDistancePc, 50)
    const detail = await service.api('/api/kids/collections/bobo-bear', { token })
    const episodeId = detail.body.episodes[0].id
    const { page, errors, close } = await openPage(browser, site.url(`/#/play/bobo-bear/${episodeId}`), {
      reducedMotion: 'reduce',
      initScript: RECORD_CAMERA,
      initArg: { storage: storageFor({ token, family }) },
    })
    const logs = []
    page.on('console', (m) => {
      if (m.text().startsWith('[proximity]') || m.text().startsWith('[snapshot]')) logs.push(m.text())
    })

    // The first reminder: the toast with the family's nickname and the ducked volume.
    const toast = await waitFor(page, TOAST, null, { timeout: 60000 })
    assert.equal(toast, `⚠️ ${family.nickname}小朋友，你离屏幕太近了`)
    assert.ok((await page.evaluate(VIDEO)).volume <= 0.06 + 1e-9, 'the volume is ducked while the reminder is spoken')
    assert.ok(logs.some((l) => l === '[proximity] 距离守护已启动：阈值 50cm，检测器 face-api'), logs.join('\n'))
    const estimate = logs.map((l) => /估算距离 (\d+)cm/.exec(l)?.[1]).find(Boolean)
    assert.ok(Number(estimate) > 0 && Number(estimate) < 50, `estimated ${estimate} cm`)

    // Three reminders, then the next close reading pauses playback.
    await waitFor(page, PAUSE_SHOWN, null, { timeout: 60000 })
    assert.equal((await page.evaluate(VIDEO)).paused, true)

    // One snapshot (the next would be 15 s later): uploaded with its ticket and reported.
    const row = await pollUntil(
      async () => (await sqlite(db, "SELECT kind || ' ' || device_class || ' ' || distance_cm || ' ' || stored_name FROM snapshots;")) || null,
      { timeoutMs: 30000, what: 'the reported snapshot' },
    )
    const [kind, deviceClass, cm, storedName] = row.split(' ')
    assert.equal(kind, 'remind')
    assert.equal(deviceClass, 'pc')
    assert.ok(Number(cm) > 0 && Number(cm) < 50)
    assert.equal(await sqlite(db, 'SELECT count(*) FROM upload_tickets WHERE used_at IS NOT NULL;'), '1')
    const stored = readFileSync(join(service.dataDir, 'uploads', storedName))
    assert.deepEqual([...stored.subarray(0, 3)], [0xff, 0xd8, 0xff])
    const { stdout } = await run('ffprobe', ['-v', 'error', '-show_entries', 'stream=codec_name,width,height', '-of', 'csv=p=0', join(service.dataDir, 'uploads', storedName)])
    assert.equal(stdout.trim(), 'mjpeg,640,480')
    await pollUntil(() => logs.some((l) => l.startsWith('[proximity] 太近抓拍已上传（本次事件第 1 张，本次播放第 1 张）')), {
      timeoutMs: 10000,
      what: 'the snapshot log line',
    })

    // The button resumes playback.
    await page.getByRole('button', { name: '我坐远啦 🙆' }).click()
    await waitFor(page, () => !document.querySelector('.video-modal') && document.querySelector('.video-player video')?.paused === false, null, { timeout: 15000 })

    // Leaving the page stops the camera.
    assert.equal(await page.evaluate(LIVE_TRACKS), 1)
    await page.evaluate(() => {
      location.hash = '#/'
    })
    await waitFor(page, () => window.__cameraStreams.flatMap((s) => s.getTracks()).every((t) => t.readyState === 'ended'), null, { timeout: 15000 })
    assert.equal(await page.evaluate(() => window.__cameraStreams.length), 1, 'one camera stream for the whole visit')
    assert.deepEqual(pageErrors(errors), [])
    await close()
  })
})
