// The daily allowance on the video page, against the real family service and
// its demo family (30 minutes a day) in Chromium: with today's count a few
// seconds short of the allowance, playback pauses behind the limit overlay
// once they are watched, and the count outlives a reload.
import assert from 'node:assert/strict'
import { after, before, describe, it } from 'node:test'
import { openPage, waitFor } from './lib/browser.mjs'
import { pageErrors, skipBrowser as skip, startPlayerSite } from './lib/player-fixture.mjs'

const USAGE_KEY = 'pavoli_daily_play_usage'
const SHORT_BY = 3 // seconds left of the allowance when the page opens

// Page-side probes.
const LIMIT_SHOWN = () =>
  [...document.querySelectorAll('.video-modal')].some((m) => m.textContent.includes('今天看够啦'))
const USED = (familyId) => {
  const usage = JSON.parse(localStorage.getItem('pavoli_daily_play_usage') || 'null')
  return usage?.seconds?.[String(familyId)] ?? -1
}
const VIDEO_PAUSED = () => document.querySelector('.video-player video')?.paused ?? null

describe('daily allowance on the video page', { skip }, () => {
  let fx, service, site, browser, family, token, storage

  before(async () => {
    fx = await startPlayerSite()
    ;({ service, site, browser, family, token, storage } = fx)
  })

  after(() => fx?.close())

  it('pauses playback behind the limit overlay once the allowance is used, and keeps the count over a reload', async () => {
    assert.ok(family.dailyPlayMinutes > 0, 'the demo family has an allowance')
    const allowance = family.dailyPlayMinutes * 60
    const detail = await service.api('/api/kids/collections/bobo-bear', { token })
    assert.equal(detail.status, 200)
    const episodeId = detail.body.episodes[0].id

    const { page, errors, close } = await openPage(browser, site.url(`/#/play/bobo-bear/${episodeId}`), {
      reducedMotion: 'reduce',
      initScript: (s) => {
        if (sessionStorage.getItem('seeded')) return
        sessionStorage.setItem('seeded', '1')
        for (const [k, v] of Object.entries(s.storage)) localStorage.setItem(k, v)
        const d = new Date()
        const p = (n) => String(n).padStart(2, '0')
        const date = `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}`
        localStorage.setItem(s.usageKey, JSON.stringify({ date, seconds: { [s.familyId]: s.used } }))
      },
      initArg: {
        storage,
        usageKey: USAGE_KEY,
        familyId: family.id,
        used: allowance - SHORT_BY,
      },
    })

    await waitFor(page, LIMIT_SHOWN, null, { timeout: 45000 })
    assert.equal(await page.evaluate(USED, family.id), allowance)
    assert.equal(await page.locator('.video-modal__text').innerText(), '小眼睛要休息了，明天再来找球球玩吧～')
    await waitFor(page, VIDEO_PAUSED, null, { timeout: 5000 })
    // A play from the player's own controls is paused again, and counts nothing.
    await page.evaluate(() => document.querySelector('.video-player video')?.play().catch(() => {}))
    await waitFor(page, VIDEO_PAUSED, null, { timeout: 5000 })
    assert.equal(await page.evaluate(USED, family.id), allowance)

    // After a reload the used-up day still holds: the overlay comes back at once.
    await page.reload({ waitUntil: 'load' })
    await waitFor(page, LIMIT_SHOWN, null, { timeout: 45000 })
    assert.equal(await page.evaluate(USED, family.id), allowance)
    await waitFor(page, VIDEO_PAUSED, null, { timeout: 5000 })
    assert.deepEqual(pageErrors(errors), [])
    await close()
  })
})
