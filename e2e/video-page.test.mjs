// The video page against the real family service and its demo media (MP4 and
// HLS made with ffmpeg): in Chromium, the built page under the shell-like
// policy; and one episode inside the real shell, whose activity reports reach
// the service.
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { builtPageDir, launchBrowser, openPage, serveDir, waitFor } from './lib/browser.mjs'
import { startFamilyService } from './lib/family-service.mjs'
import { launchShell, PAGE_ORIGIN, pollUntil } from './lib/shell.mjs'
import { activityLog, databaseFile } from './browse-fixture.mjs'

const run = promisify(execFile)
const buildDir = process.env.PAVOLI_BUILD_DIR
const pageDir = builtPageDir()
const hasService = !!buildDir && existsSync(join(buildDir, 'family-service'))
const skipBrowser = pageDir && hasService ? false : 'needs PAVOLI_BUILD_DIR with the page and family-service'
const missingShell = [
  !hasService && 'family-service',
  buildDir && !existsSync(join(buildDir, 'pavoli-kids-test')) && 'pavoli-kids-test',
  !process.env.DISPLAY && 'a display (run under xvfb-run)',
].filter(Boolean)
const skipShell = missingShell.length ? 'needs ' + missingShell.join(', ') : false

// A collection of our own: a video whose file appears only later, a picture
// and a video that plays.
const TROUBLE = 'video-trouble'
const LATE_FILE = 'media/demo/late/ep.mp4'

async function sqlite(dbFile, statements) {
  const { stdout } = await run('sqlite3', ['-batch', '-cmd', '.timeout 5000', dbFile, statements])
  return stdout.trim()
}

// Adds the collection; returns the episode ids by slug for it and the demo collections.
async function addContent(dbFile) {
  const family = await sqlite(dbFile, "SELECT value FROM meta WHERE key = 'demo_family';")
  const m = '{media}/media/demo/'
  const ep = (n, title, type, url) =>
    `INSERT INTO episodes (collection_id, episode_number, title, media_type, cover_url, resource_url, duration, position)
     VALUES ((SELECT id FROM collections WHERE slug = '${TROUBLE}'), ${n}, '${title}', '${type}', '', '${url}', 5, ${n});`
  await sqlite(
    dbFile,
    `BEGIN;
     INSERT INTO collections (family_id, slug, title, type, cover_url, age_min, age_max, position)
       VALUES (${family}, '${TROUBLE}', '有点麻烦', 'video', '', NULL, NULL, 100);
     ${ep(1, '晚到的一集', 'video', '{media}/' + LATE_FILE)}
     ${ep(2, '一张画', 'image', m + 'bobo-bear/ep1.jpg')}
     ${ep(3, '能播的', 'video', m + 'bobo-bear/ep2.mp4')}
     COMMIT;`,
  )
  const rows = await sqlite(
    dbFile,
    `SELECT c.slug || '=' || c.id || '=' || group_concat(e.id, ',')
       FROM collections c JOIN (SELECT * FROM episodes ORDER BY position) e ON e.collection_id = c.id
      WHERE c.family_id = ${family} GROUP BY c.id;`,
  )
  const ids = {}
  for (const line of rows.split('\n')) {
    const [slug, id, episodes] = line.split('=')
    ids[slug] = { id: Number(id), episodes: episodes.split(',').map(Number) }
  }
  return ids
}

// The session that a sign-in leaves in local storage.
async function signedInStorage(service) {
  const { token, family } = await service.login()
  return {
    pavoli_family_token: token,
    pavoli_family_nickname: family.nickname ?? '',
    pavoli_family_settings: JSON.stringify(family),
  }
}

// The player library builds parts of its skin with inline style attributes
// (the progress bars, the volume level, the poster), which the page policy
// refuses while its style source list carries a nonce; playback works without
// them, and the poster is set again through the element's style object.
const pageErrors = (errors) => errors.filter((e) => !/^Applying inline style violates/.test(e))

// Page-side probes.
const STATE = () => document.querySelector('.video-player')?.dataset.state ?? null
const MEDIA_TIME = () => document.querySelector('.video-player video')?.currentTime ?? -1

describe('video page in a browser', { skip: skipBrowser }, () => {
  let service, site, browser, ids, storage

  before(async () => {
    service = await startFamilyService()
    ids = await addContent(databaseFile(service.dataDir))
    const origin = new URL(service.baseUrl).origin
    site = await serveDir(pageDir, {
      policy: 'shell',
      policyExtra: { 'connect-src': origin, 'img-src': origin, 'media-src': origin },
    })
    // Pages opened straight on the player have had no tap yet.
    browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required'] })
    storage = await signedInStorage(service)
  })

  after(async () => {
    await browser?.close()
    await site?.close()
    await service?.stop()
  })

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
  let service, shell, ids, db

  before(async () => {
    service = await startFamilyService()
    db = databaseFile(service.dataDir)
    ids = await addContent(db)
    shell = await launchShell()
  })

  after(async () => {
    await shell?.close()
    await service?.stop()
  })

  // A click as the user makes it (the web view lets media play with sound after one).
  async function clickReal(selector) {
    const found = await shell.request('POST', '/element', { using: 'css selector', value: selector })
    await shell.request('POST', `/element/${Object.values(found)[0]}/click`, {})
  }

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
    await clickReal(`.collection-tile[data-episode="${e1}"]`)
    await shell.waitFor(`return location.hash.endsWith("/play/bobo-bear/${e1}")`)
    await playing()
    // The player adopted the warmed element, which plays the file itself.
    const src = await shell.eval('return document.querySelector(".video-player video").src')
    assert.match(src, /^http:\/\/.*\/bobo-bear\/ep1\.mp4$/)
    await shell.eval('document.querySelector(".video-player video").pause()')

    // A picked episode, then the end of it advancing to the next.
    await clickReal(`.video-list__row[data-episode="${e2}"]`)
    await shell.waitFor(`return location.hash.endsWith("/${e2}")`)
    await playing()
    await shell.eval(
      'const v = document.querySelector(".video-player video"); v.currentTime = Math.max(0, v.duration - 0.6)',
    )
    await shell.waitFor(`return location.hash.endsWith("/${e3}")`)
    await playing()

    const expected = [`play ${collectionId} ${e1}`, `switch_episode ${collectionId} ${e2}`, `complete ${collectionId} ${e2}`, `play ${collectionId} ${e3}`]
    const log = await pollUntil(
      async () => {
        const rows = (await activityLog(db)).filter((r) => /^(play|switch_episode|complete) /.test(r))
        return rows.length >= expected.length && rows
      },
      { what: 'the activity reports' },
    )
    // Reports travel concurrently; their order is not guaranteed.
    assert.deepEqual([...log].sort(), [...expected].sort())
  })
})
