// The daily allowance on the video page, against the real family service and
// its demo family (30 minutes a day) in Chromium with a fake camera showing a
// face: with today's count a few seconds short of the allowance, playback
// pauses behind the limit overlay once they are watched, the camera is closed
// behind it, the remote's keys do not resume, and the count outlives a reload.
import assert from 'node:assert/strict'
import { mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { openPage, waitFor } from './lib/browser.mjs'
import { LIVE_TRACKS, PRESS_REMOTE_PLAY, RECORD_CAMERA, cameraVideo, fakeCameraArgs } from './lib/face-camera.mjs'
import { pageErrors, skipBrowser as skip, startPlayerSite } from './lib/player-fixture.mjs'

const USAGE_KEY = 'pavoli_daily_play_usage'
const SHORT_BY = 12 // seconds left of the allowance when the page opens (the guard starts meanwhile)
const DETECT_INTERVAL_MS = 1200

// Page-side probes.
const LIMIT_SHOWN = () =>
  [...document.querySelectorAll('.video-modal')].some((m) => m.textContent.includes('今天看够啦'))
const USED = (familyId) => {
  const usage = JSON.parse(localStorage.getItem('pavoli_daily_play_usage') || 'null')
  return usage?.seconds?.[String(familyId)] ?? -1
}
const LIVE_TRACKS_NONE = () => window.__cameraStreams.every((s) => s.getTracks().every((t) => t.readyState === 'ended'))
const VIDEO_PAUSED = () => document.querySelector('.video-player video')?.paused ?? null

describe('daily allowance on the video page', { skip }, () => {
  let fx, service, site, browser, family, token, storage, scratch

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'pavoli-session-'))
    fx = await startPlayerSite({ browserArgs: fakeCameraArgs(await cameraVideo(scratch, { scale: 1.3 })) })
    ;({ service, site, browser, family, token, storage } = fx)
  })

  after(async () => {
    await fx?.close()
    if (scratch) rmSync(scratch, { recursive: true, force: true })
  })

  it('pauses playback behind the limit overlay once the allowance is used, and keeps the count over a reload', async () => {
    assert.ok(family.dailyPlayMinutes > 0, 'the demo family has an allowance')
    const allowance = family.dailyPlayMinutes * 60
    const detail = await service.api('/api/kids/collections/bobo-bear', { token })
    assert.equal(detail.status, 200)
    const episodeId = detail.body.episodes[0].id

    const { page, errors, close } = await openPage(browser, site.url(`/#/play/bobo-bear/${episodeId}`), {
      reducedMotion: 'reduce',
      initScript: (s) => {
        ;(0, eval)(s.recordCamera)(s)
        if (sessionStorage.getItem('usageSeeded')) return
        sessionStorage.setItem('usageSeeded', '1')
        const d = new Date()
        const p = (n) => String(n).padStart(2, '0')
        const date = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
        localStorage.setItem(s.usageKey, JSON.stringify({ date, seconds: { [s.familyId]: s.used } }))
      },
      initArg: {
        recordCamera: `(${RECORD_CAMERA})`,
        storage,
        usageKey: USAGE_KEY,
        familyId: family.id,
        used: allowance - SHORT_BY,
      },
    })

    await waitFor(page, () => window.__guardLogs.some((l) => l.startsWith('[proximity] 距离守护已启动')), null, { timeout: 45000 })
    assert.equal(await page.evaluate(LIVE_TRACKS), 1)
    await waitFor(page, LIMIT_SHOWN, null, { timeout: 45000, interval: 20 })
    // the camera is closed within one detection interval, and stays closed
    await waitFor(page, LIVE_TRACKS_NONE, null, { timeout: DETECT_INTERVAL_MS, interval: 20 })
    assert.equal(await page.evaluate(USED, family.id), allowance)
    assert.equal(await page.locator('.video-modal__text').innerText(), '小眼睛要休息了，明天再来找球球玩吧～')
    await waitFor(page, VIDEO_PAUSED, null, { timeout: 5000 })
    // A play from the player's own controls is paused again, and counts nothing.
    await page.evaluate(() => document.querySelector('.video-player video')?.play().catch(() => {}))
    await waitFor(page, VIDEO_PAUSED, null, { timeout: 5000 })
    assert.equal(await page.evaluate(USED, family.id), allowance)
    // The remote's play/pause and OK keys do not either.
    await page.evaluate(PRESS_REMOTE_PLAY)
    await page.waitForTimeout(1500)
    assert.equal(await page.evaluate(VIDEO_PAUSED), true)
    assert.equal(await page.evaluate(LIVE_TRACKS), 0)
    assert.equal(await page.evaluate(() => window.__cameraStreams.length), 1)

    // After a reload the used-up day still holds: the overlay comes back at once.
    await page.reload({ waitUntil: 'load' })
    await waitFor(page, LIMIT_SHOWN, null, { timeout: 45000 })
    assert.equal(await page.evaluate(USED, family.id), allowance)
    await waitFor(page, VIDEO_PAUSED, null, { timeout: 5000 })
    await page.waitForTimeout(2000)
    assert.equal(await page.evaluate(() => window.__cameraStreams.length), 0, 'no camera behind a used-up allowance')
    assert.deepEqual(pageErrors(errors), [])
    await close()
  })
})
