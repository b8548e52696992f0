// The video page against the real family service and its demo media (MP4 and
// HLS made with ffmpeg): in Chromium, the built page under the shell-like
// policy; and one episode inside the real shell, whose activity reports reach
// the service.
import assert from 'node:assert/strict'
import { copyFileSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { openPage, waitFor } from './lib/browser.mjs'
import {
  activityReports,
  addCollection,
  clickReal,
  collectionIds,
  demoFamily,
  pageErrors,
  signedInStorage,
  skipBrowser,
  skipShell,
  startPlayerShell,
  startPlayerSite,
} from './lib/player-fixture.mjs'
import { PAGE_ORIGIN, pollUntil } from './lib/shell.mjs'

// A collection of our own: a video whose file appears only later, a picture
// and a video that plays.
const TROUBLE = 'video-trouble'
const LATE_FILE = 'media/demo/late/ep.mp4'

// Adds the collection; returns the episode ids by slug for it and the demo collections.
async function addContent(dbFile) {
  const m = '{media}/media/demo/'
  await addCollection(dbFile, {
    slug: TROUBLE,
    title: '有点麻烦',
    type: 'video',
    items: [
      { title: '晚到的一集', mediaType: 'video', url: '{media}/' + LATE_FILE, duration: 5 },
      { title: '一张画', mediaType: 'image', url: m + 'bobo-bear/ep1.jpg', duration: 5 },
      { title: '能播的', mediaType: 'video', url: m + 'bobo-bear/ep2.mp4', duration: 5 },
    ],
  })
  return collectionIds(dbFile, demoFamily)
}

// Page-side probes.
const STATE = () => document.querySelector('.video-player')?.dataset.state ?? null
const MEDIA_TIME = () => document.querySelector('.video-player video')?.currentTime ?? -1

describe('video page in a browser', { skip: skipBrowser }, () => {
  let fx, service, site, browser, ids, storage

  before(async () => {
    fx = await startPlayerSite({ prepare: addContent })
    ;({ service, site, browser, ids, storage } = fx)
  })

  after(() => fx?.close())

  async function openPlayer(slug, index, { viewport } = {}) {
    const opened = await openPage(browser, site.url(`/#/play/${slug}/${ids[slug].episodes[index]}`), {
      viewport,
      reducedMotion: 'reduce',
      initScript: (s) => {
        if (!sessionStorage.getItem('seeded')) {
          sessionStorage.setItem('seeded', '1')
          for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
        }
      },
      initArg: storage,
    })
    return opened
  }

  const hashId = (page) => page.evaluate(() => Number(location.hash.split('/').pop()))
  const untilEpisode = (page, id) =>
    waitFor(page, (want) => Number(location.hash.split('/').pop()) === want && !!document.querySelector('.video-page'), id)
  // Started, with the time running on.
  async function untilPlaying(page) {
    await waitFor(page, `(${STATE})() === 'started'`, null, { timeout: 30000 })
    const t0 = await page.evaluate(MEDIA_TIME)
    await waitFor(page, (t) => (document.querySelector('.video-player video')?.currentTime ?? -1) > t + 0.3, t0, {
      timeout: 20000,
    })
  }
  const pauseMedia = (page) => page.evaluate(() => document.querySelector('.video-player video')?.pause())

  for (const [slug, kind] of [
    ['bobo-bear', 'MP4'],
    ['ocean-hls', 'HLS'],
  ]) {
    it(`plays an ${kind} episode and remembers it in the play history`, async () => {
      const { page, errors, close } = await openPlayer(slug, 0)
      await untilPlaying(page)
      // The volume bar's level, whose inline style the page policy refuses,
      // is set through the element's style object: the bar shows the volume.
      const level = await page.evaluate(() => document.querySelector('.video-player .xgplayer-drag')?.style.height)
      assert.match(String(level), /^(\d+(\.\d+)?%|4px)$/)
      const header = await page.locator('.video-header__episode').innerText()
      assert.match(header, /^第 1 集 · /)
      assert.equal(await page.locator('.video-header__count').innerText(), `1 / ${ids[slug].episodes.length}`)
      const history = await page.evaluate(() => JSON.parse(localStorage.getItem('pavoli_play_history')))
      assert.equal(history.video[0].slug, slug)
      assert.equal(history.video[0].episodeId, ids[slug].episodes[0])
      assert.equal(history.video[0].collectionId, ids[slug].id)
      assert.deepEqual(pageErrors(errors), [])
      await close()
    })
  }

  it('started from the collection page, the player asks the service for nothing the collection page had', async () => {
    const slug = 'bobo-bear'
    const { page, close } = await openPage(browser, null, {
      reducedMotion: 'reduce',
      initScript: (s) => {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
      },
      initArg: storage,
    })
    const asked = []
    page.on('request', (r) => {
      const path = new URL(r.url()).pathname
      if (path.startsWith('/api/kids/')) asked.push(`${r.method()} ${path}`)
    })
    await page.goto(site.url(`/#/collection/${slug}`))
    await page.locator('.collection-card__start').click()
    await untilPlaying(page)
    const detail = `GET /api/kids/collections/${slug}`
    assert.equal(asked.filter((a) => a === detail).length, 1, asked.join('\n'))
    assert.equal(asked.filter((a) => a === 'GET /api/kids/family').length, 1, asked.join('\n'))
    await close()
  })

  it('the list, next and previous switch the episode by replacing the route', async () => {
    const [e1, e2, e3] = ids['bobo-bear'].episodes
    // Wide: the side list.
    const wide = await openPlayer('bobo-bear', 0)
    await untilPlaying(wide.page)
    await pauseMedia(wide.page) // no automatic advance meanwhile
    const length = await wide.page.evaluate(() => history.length)
    assert.equal(await wide.page.locator('.video-list__title').innerText(), '全部 3 集')
    assert.equal(await wide.page.locator('.video-footer').count(), 0)
    await wide.page.locator(`.video-list__row[data-episode="${e1}"]`).click() // the current one: nothing
    assert.equal(await hashId(wide.page), e1)
    await wide.page.locator(`.video-list__row[data-episode="${e3}"]`).click()
    await untilEpisode(wide.page, e3)
    await untilPlaying(wide.page)
    assert.equal(await wide.page.locator('.video-list__row--current').getAttribute('data-episode'), String(e3))
    assert.equal(await wide.page.evaluate(() => history.length), length)
    await wide.close()

    // Narrow: the footer.
    const narrow = await openPlayer('bobo-bear', 0, { viewport: { width: 800, height: 700 } })
    await untilPlaying(narrow.page)
    await pauseMedia(narrow.page)
    const before = await narrow.page.evaluate(() => history.length)
    assert.equal(await narrow.page.locator('.video-list').count(), 0)
    assert.equal(await narrow.page.getByRole('button', { name: '上一集' }).isDisabled(), true)
    await narrow.page.getByRole('button', { name: '下一集 ›' }).click()
    await untilEpisode(narrow.page, e2)
    await narrow.page.getByRole('button', { name: '上一集' }).click()
    await untilEpisode(narrow.page, e1)
    await narrow.page.locator(`.video-footer__num[data-episode="${e3}"]`).click()
    await untilEpisode(narrow.page, e3)
    assert.equal(await narrow.page.getByRole('button', { name: '下一集 ›' }).isDisabled(), true)
    await untilPlaying(narrow.page)
    assert.equal(await narrow.page.evaluate(() => history.length), before)
    await narrow.close()
  })

  it('the end of an episode advances to the next one; the last one stays', async () => {
    const [, e2] = ids['dino-team'].episodes
    const { page, close } = await openPlayer('dino-team', 0)
    await untilPlaying(page)
    // Near the end of the 5 s clip.
    await page.evaluate(() => {
      const v = document.querySelector('.video-player video')
      v.currentTime = Math.max(0, v.duration - 0.6)
    })
    await untilEpisode(page, e2)
    await untilPlaying(page)
    await page.evaluate(() => {
      const v = document.querySelector('.video-player video')
      v.currentTime = Math.max(0, v.duration - 0.6)
    })
    await waitFor(page, () => document.querySelector('.video-player video')?.ended === true, null, { timeout: 20000 })
    assert.equal(await hashId(page), e2)
    await close()
  })

  it('a media file that cannot be had shows the failure view, and retry plays it once it is there', async () => {
    const [late, picture] = ids[TROUBLE].episodes
    const { page, errors, close } = await openPlayer(TROUBLE, 0)
    await waitFor(page, `(${STATE})() === 'failed'`, null, { timeout: 30000 })
    assert.equal(await page.locator('.video-player__failed-title').innerText(), '这一集卡住了')
    assert.equal(await page.locator('.video-player__failed-text').innerText(), '不着急，再试一次或者换一集吧')
    assert.equal(await page.getByRole('button', { name: '播放下一集' }).count(), 1)
    assert.equal(await hashId(page), late)

    const target = join(service.dataDir, LATE_FILE)
    mkdirSync(join(target, '..'), { recursive: true })
    copyFileSync(join(service.dataDir, 'media/demo/bobo-bear/ep3.mp4'), target)
    await page.getByRole('button', { name: /再试一次/ }).click()
    await untilPlaying(page)
    await pauseMedia(page)

    // The next one is a picture, with its own previous / next.
    await page.getByRole('button', { name: '下一集 ›' }).or(page.locator(`.video-list__row[data-episode="${picture}"]`)).first().click()
    await untilEpisode(page, picture)
    await page.locator('.video-picture img[src*="bobo-bear/ep1.jpg"]').waitFor()
    assert.equal(await page.locator('.video-player').count(), 0)
    await page.getByRole('button', { name: '下一张 →' }).click()
    await untilEpisode(page, ids[TROUBLE].episodes[2])
    await untilPlaying(page)
    // The library's own complaints about the missing file are expected.
    assert.deepEqual(
      pageErrors(errors).filter((e) => !/404|Failed to load resource|\[MP4\]|final error/.test(e)),
      [],
    )
    await close()
  })

  it('an unknown episode says so and leads back to the collection', async () => {
    const { page, close } = await openPage(browser, site.url('/#/play/bobo-bear/999999'), {
      reducedMotion: 'reduce',
      initScript: (s) => {
        for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
      },
      initArg: storage,
    })
    await page.getByText('找不到这一集啦').waitFor()
    await page.getByRole('button', { name: '返回列表' }).click()
    await waitFor(page, () => location.hash === '#/collection/bobo-bear')
    await close()
  })
})

describe('video page inside the shell', { skip: skipShell }, () => {
  let fx, service, shell, ids, db

  before(async () => {
    fx = await startPlayerShell({ prepare: addContent })
    ;({ service, shell, ids, db } = fx)
  })

  after(() => fx?.close())

  it('plays an MP4 episode in the web view and reports play, switch_episode and complete', async () => {
    const storage = await signedInStorage(service)
    await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', storage)
    const { id: collectionId, episodes } = ids['bobo-bear']
    const [e1, e2, e3] = episodes
    const playing = async () => {
      await shell.waitFor(`return (${STATE})() === 'started'`)
      const t0 = await shell.eval(`return (${MEDIA_TIME})()`)
      await pollUntil(async () => (await shell.eval(`return (${MEDIA_TIME})()`)) > t0 + 0.3, { what: 'time running on' })
    }
    // The child taps the first episode on the collection page, which has warmed it.
    await shell.navigate(`${PAGE_ORIGIN}/index.html#/collection/bobo-bear`)
    await shell.waitFor(`return !!document.querySelector('.collection-tile[data-episode="${e1}"]')`)
    await clickReal(shell, `.collection-tile[data-episode="${e1}"]`)
    await shell.waitFor(`return location.hash.endsWith("/play/bobo-bear/${e1}")`)
    await playing()
    // The player adopted the warmed element, which plays the file itself.
    const src = await shell.eval('return document.querySelector(".video-player video").src')
    assert.match(src, /^http:\/\/.*\/bobo-bear\/ep1\.mp4$/)
    await shell.eval('document.querySelector(".video-player video").pause()')

    // A picked episode, then the end of it advancing to the next.
    await clickReal(shell, `.video-list__row[data-episode="${e2}"]`)
    await shell.waitFor(`return location.hash.endsWith("/${e2}")`)
    await playing()
    await shell.eval(
      'const v = document.querySelector(".video-player video"); v.currentTime = Math.max(0, v.duration - 0.6)',
    )
    await shell.waitFor(`return location.hash.endsWith("/${e3}")`)
    await playing()

    const expected = [`play ${collectionId} ${e1}`, `switch_episode ${collectionId} ${e2}`, `complete ${collectionId} ${e2}`, `play ${collectionId} ${e3}`]
    const log = await activityReports(db, expected.length)
    // Reports travel concurrently; their order is not guaranteed.
    assert.deepEqual([...log].sort(), [...expected].sort())
  })
})

// Inside the shell an HLS episode plays through the player's plugin (media
// source extensions), whose start is the slowest part; the collection page
// builds that whole player while the child looks, and the start button's
// player page adopts it. Leaving for anywhere else lets it go.
describe('HLS player warmed on the collection page inside the shell', { skip: skipShell }, () => {
  let fx, shell

  before(async () => {
    fx = await startPlayerShell({ prepare: (db) => collectionIds(db, demoFamily) })
    shell = fx.shell
    const storage = await signedInStorage(fx.service)
    await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', storage)
  })

  after(() => fx?.close())

  const WARM = 'body > .xg-video video'
  const untilWarm = () => shell.waitFor(`return document.querySelector('${WARM}')?.readyState >= 2`, { timeoutMs: 30000 })

  it('is adopted by the start button\'s player and plays; left unused, it goes', async () => {
    await shell.navigate(`${PAGE_ORIGIN}/index.html#/collection/ocean-hls`)
    await untilWarm()
    await shell.eval(`document.querySelector('${WARM}').dataset.warm = '1'`)
    await clickReal(shell, '.collection-card__start')
    await shell.waitFor(`return (${STATE})() === 'started'`, { timeoutMs: 30000 })
    const t0 = await shell.eval(`return (${MEDIA_TIME})()`)
    await pollUntil(async () => (await shell.eval(`return (${MEDIA_TIME})()`)) > t0 + 0.3, { what: 'time running on' })
    assert.deepEqual(
      await shell.eval(`const v = document.querySelector('.video-player video')
        return [v.dataset.warm, v.src.startsWith('blob:'), v.muted, document.querySelectorAll('video').length]`),
      ['1', true, false, 1],
    )

    await shell.eval('location.hash = "#/collection/ocean-hls"')
    await untilWarm()
    await shell.eval(`document.querySelector('${WARM}').dataset.warm = '2'`)
    await shell.eval('location.hash = "#/"')
    await shell.waitFor('return !!document.querySelector(".home-page")')
    // The home page may warm a player of its own for the episode to continue.
    await pollUntil(() => shell.eval('return !document.querySelector("video[data-warm]")'), { what: 'the warmed player let go' })
  })
})
