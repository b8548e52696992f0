// The camera distance guard on the video page in Chromium, whose fake camera
// shows a real photograph of a face filling most of the picture (far closer
// than the demo family's 50 cm): the too-close toast with the volume ducked,
// the distance pause after three reminders and the button that resumes, one
// snapshot uploaded to the real family service with a single-use ticket and
// reported, stored as a JPEG; detection in the worker; the remote's keys turned
// away under the pause; the camera given back when the page is left; and a far
// face or a picture without a face reminding of nothing.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdtempSync, readFileSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { promisify } from 'node:util'
import { launchBrowser, openPage, serveDir, waitFor } from './lib/browser.mjs'
import { LIVE_TRACKS, PRESS_REMOTE_PLAY, RECORD_CAMERA, cameraVideo, fakeCameraArgs } from './lib/face-camera.mjs'
import { startFamilyService } from './lib/family-service.mjs'
import { CALIBRATED_DEVICE, pageDir, pageErrors, skipBrowser as skip, sqlite, storageFor } from './lib/player-fixture.mjs'
import { databaseFile } from './browse-fixture.mjs'
import { pollUntil } from './lib/shell.mjs'

const run = promisify(execFile)

// Page-side probes.
const TOAST = () => document.querySelector('.video-player__toast')?.textContent.trim() || null
const VIDEO = () => {
  const v = document.querySelector('.video-player video')
  return v ? { paused: v.paused, volume: v.volume } : null
}
const VIDEO_PAUSED = () => document.querySelector('.video-player video')?.paused ?? null
const PAUSE_SHOWN = () =>
  [...document.querySelectorAll('.video-modal')].some((m) => m.textContent.includes('我坐远啦'))

describe('camera distance guard on the video page', { skip }, () => {
  let service, site, browser, scratch, token, family, db, detail

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'pavoli-distance-'))
    const video = await cameraVideo(scratch, 'close')
    service = await startFamilyService()
    db = databaseFile(service.dataDir)
    ;({ token, family } = await service.login())
    site = await serveDir(pageDir, { policy: 'shell' })
    browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required', ...fakeCameraArgs(video)] })
    detail = await service.api('/api/kids/collections/bobo-bear', { token })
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
    const episodeId = detail.body.episodes[0].id
    const { page, errors, close } = await openPage(browser, site.url(`/#/play/bobo-bear/${episodeId}`), {
      reducedMotion: 'reduce',
      initScript: RECORD_CAMERA,
      initArg: { storage: storageFor({ token, family }) },
    })
    const guardLogs = () => page.evaluate(() => window.__guardLogs)

    // The first reminder: the toast with the family's nickname and the ducked volume.
    const toast = await waitFor(page, TOAST, null, { timeout: 60000 })
    assert.equal(toast, `⚠️ ${family.nickname}小朋友，你离屏幕太近了`)
    assert.ok((await page.evaluate(VIDEO)).volume <= 0.06 + 1e-9, 'the volume is ducked while the reminder is spoken')
    const logs = await guardLogs()
    assert.ok(logs.includes('[proximity] 人脸检测在 Worker 中运行（wasm）'), logs.join('\n'))
    assert.ok(logs.some((l) => l === '[proximity] 距离守护已启动：阈值 50cm，检测器 face-api'), logs.join('\n'))
    const estimate = logs.map((l) => /估算距离 (\d+)cm/.exec(l)?.[1]).find(Boolean)
    assert.ok(Number(estimate) > 0 && Number(estimate) < 50, `estimated ${estimate} cm`)

    // Three reminders, then the next close reading pauses playback.
    await waitFor(page, PAUSE_SHOWN, null, { timeout: 60000 })
    assert.equal((await page.evaluate(VIDEO)).paused, true)
    // The remote's play/pause and OK keys do not resume behind the pause.
    await page.evaluate(PRESS_REMOTE_PLAY)
    await page.waitForTimeout(1500)
    assert.equal((await page.evaluate(VIDEO)).paused, true)
    assert.equal(await page.evaluate(PAUSE_SHOWN), true)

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
    await pollUntil(async () => (await guardLogs()).some((l) => l.startsWith('[proximity] 太近抓拍已上传（本次事件第 1 张，本次播放第 1 张）')), {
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

  it('a far face and a picture without a face remind of nothing', async () => {
    const episodeId = detail.body.episodes[0].id
    for (const kind of [{ scale: 1.3 }, 'faceless']) {
      const camera = await launchBrowser({
        args: ['--autoplay-policy=no-user-gesture-required', ...fakeCameraArgs(await cameraVideo(scratch, kind))],
      })
      try {
        const { page } = await openPage(camera, site.url(`/#/play/bobo-bear/${episodeId}`), {
          reducedMotion: 'reduce',
          initScript: RECORD_CAMERA,
          initArg: { storage: { ...storageFor({ token, family }), ...CALIBRATED_DEVICE } },
        })
        await waitFor(page, () => window.__guardLogs.some((l) => l.startsWith('[proximity] 距离守护已启动')), null, { timeout: 60000 })
        // five readings, watched for a toast or an overlay all along
        const seen = await page.evaluate(async () => {
          let any = false
          const t0 = performance.now()
          while (performance.now() - t0 < 6500) {
            any ||= !!document.querySelector('.video-player__toast, .video-modal')
            await new Promise((r) => setTimeout(r, 50))
          }
          return any
        })
        const logs = await page.evaluate(() => window.__guardLogs)
        assert.equal(seen, false, `${JSON.stringify(kind)}: ${logs.join('\n')}`)
        assert.equal(await page.evaluate(VIDEO_PAUSED), false)
        const estimates = logs.map((l) => /估算距离 (\d+)cm/.exec(l)?.[1]).filter(Boolean).map(Number)
        if (kind === 'faceless') assert.deepEqual(estimates, [])
        else assert.ok(estimates.length > 0 && estimates.every((cm) => cm >= 50), logs.join('\n'))
        assert.ok(!logs.some((l) => /太近|抓拍/.test(l)), logs.join('\n'))
      } finally {
        await camera.close()
      }
    }
  })
})
