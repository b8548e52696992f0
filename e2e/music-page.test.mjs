// The music page against the real family service and its demo albums (MP3 and
// AAC made with ffmpeg, about six seconds a track): in Chromium, the built
// page under the shell-like policy; and one album inside the real shell, whose
// activity reports reach the service.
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
  pageErrors,
  signedInStorage,
  skipBrowser,
  skipShell,
  startPlayerShell,
  startPlayerSite,
} from './lib/player-fixture.mjs'
import { PAGE_ORIGIN, pollUntil } from './lib/shell.mjs'

const ALBUM = 'bedtime-songs'
const SINGLE = 'little-star'
// An album of our own whose first track's file appears only later.
const TROUBLE = 'music-trouble'
const LATE_FILE = 'media/demo/late/track.mp3'

function addTroubleAlbum(dbFile) {
  return addCollection(dbFile, {
    slug: TROUBLE,
    title: '唱不出来',
    type: 'music',
    items: [
      { title: '晚到的歌', mediaType: 'audio', url: '{media}/' + LATE_FILE, duration: 6 },
      { title: '能唱的', mediaType: 'audio', url: '{media}/media/demo/bedtime-songs/track2.mp3', duration: 6 },
    ],
  })
}

// Collection id and track ids (in order) of the demo albums.
const albumIds = (dbFile) => collectionIds(dbFile, `c.slug IN ('${ALBUM}', '${SINGLE}', '${TROUBLE}')`, 'tracks')

// Page-side probes. The engine's <audio> is the page's only media element.
const STATE = () => document.querySelector('.music-player')?.dataset.state ?? null
const AUDIO_TIME = () => document.querySelector('.music-engine audio')?.currentTime ?? -1
// Counts the media element's "ended" events (they do not bubble; capture sees them).
const COUNT_ENDS = () => {
  window.__ends = 0
  document.addEventListener('ended', () => (window.__ends += 1), true)
}
const NEAR_END = () => {
  const a = document.querySelector('.music-engine audio')
  a.currentTime = Math.max(0, a.duration - 0.5)
}

describe('music page in a browser', { skip: skipBrowser }, () => {
  let fx, service, site, browser, ids, storage

  before(async () => {
    fx = await startPlayerSite({
      prepare: async (db) => {
        await addTroubleAlbum(db)
        return albumIds(db)
      },
    })
    ;({ service, site, browser, ids, storage } = fx)
  })

  after(() => fx?.close())

  const open = (hash, options = {}) =>
    openPage(browser, site.url('/#' + hash), {
      reducedMotion: 'reduce',
      initScript: (s) => {
        // A native wrapper's media bridge that writes down what it is told.
        window.__native = []
        window.PavoliMedia = { update: (text) => window.__native.push(JSON.parse(text)), clear: () => window.__native.push('clear') }
        if (!sessionStorage.getItem('seeded')) {
          sessionStorage.setItem('seeded', '1')
          for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
        }
      },
      initArg: storage,
      ...options,
    })

  const hashId = (page) => page.evaluate(() => Number(location.hash.split('?')[0].split('/').pop()))
  const untilTrack = (page, id) =>
    waitFor(page, (want) => Number(location.hash.split('?')[0].split('/').pop()) === want, id)
  // Playing, with the time running on.
  async function untilPlaying(page) {
    await waitFor(page, `(${STATE})() === 'playing'`, null, { timeout: 30000 })
    const t0 = await page.evaluate(AUDIO_TIME)
    await waitFor(page, (t) => (document.querySelector('.music-engine audio')?.currentTime ?? -1) > t + 0.3, t0, {
      timeout: 20000,
    })
  }
  const title = (page) => page.locator('.music-title').innerText()

  it('plays at once with auto, and next, previous and the playlist switch tracks by replacing the route', async () => {
    const [t1, t2, t3] = ids[ALBUM].tracks
    const { page, errors, close } = await open(`/music/${ALBUM}/${t1}?auto=1`)
    await untilPlaying(page)
    assert.equal(await page.locator('.music-header__title').innerText(), '晚安儿歌')
    assert.equal(await page.locator('.music-header__count').innerText(), '共3首 · 正在听第1首')
    assert.equal(await title(page), '小星星')
    assert.equal(await page.getByRole('button', { name: '暂停' }).count(), 1)
    const history = await page.evaluate(() => JSON.parse(localStorage.getItem('pavoli_play_history')))
    assert.equal(history.audio[0].slug, ALBUM)
    assert.equal(history.audio[0].episodeId, t1)
    assert.equal(history.audio[0].collectionId, ids[ALBUM].id)
    const length = await page.evaluate(() => history.length)

    // What is playing reaches the media session and the native bridge.
    const told = await page.evaluate(() => ({
      title: navigator.mediaSession.metadata?.title,
      album: navigator.mediaSession.metadata?.album,
      state: navigator.mediaSession.playbackState,
      native: window.__native.at(-1),
    }))
    assert.deepEqual([told.title, told.album, told.state], ['小星星', '晚安儿歌', 'playing'])
    assert.equal(told.native.title, '小星星')
    assert.equal(told.native.playing, true)
    assert.ok(told.native.duration > 5000 && told.native.duration < 8000, `duration ${told.native.duration}`)
    // Commands from the native wrapper: a seek in milliseconds, then the next track.
    await page.evaluate(() => window.__pavoliMediaAction('seek', 2000))
    await waitFor(page, () => Math.abs(document.querySelector('.music-engine audio').currentTime - 2) < 1)
    await page.evaluate(() => window.__pavoliMediaAction('next'))
    await untilTrack(page, t2)
    await untilPlaying(page)
    await page.evaluate(() => window.__pavoliMediaAction('prev'))
    await untilTrack(page, t1)
    await untilPlaying(page)

    await page.getByRole('button', { name: '下一首' }).click()
    await untilTrack(page, t2)
    await untilPlaying(page)
    assert.equal(await title(page), '玛丽有只小羊羔')
    assert.equal(await page.locator('.music-header__count').innerText(), '共3首 · 正在听第2首')
    await page.getByRole('button', { name: '上一首' }).click()
    await untilTrack(page, t1)
    await untilPlaying(page)
    // Wide: the side playlist; the last track has no duration of its own.
    assert.equal(await page.locator('.music-list__count').innerText(), '3 首')
    assert.equal(await page.locator(`.music-row[data-track="${t3}"] .music-row__time`).count(), 0)
    await page.locator(`.music-row[data-track="${t3}"]`).click()
    await untilTrack(page, t3)
    await untilPlaying(page)
    assert.equal(await page.locator('.music-row--current').getAttribute('data-track'), String(t3))
    assert.equal(await page.evaluate(() => history.length), length)
    // "继续听" keeps one entry for the album: the track started last.
    const played = await page.evaluate(() => JSON.parse(localStorage.getItem('pavoli_play_history')).audio)
    assert.deepEqual(
      played.map((e) => [e.slug, e.episodeId]),
      [[ALBUM, t3]],
    )
    assert.deepEqual(pageErrors(errors), [])
    await close()
  })

  it('at the end of a track: list loop wraps, single repeat stays, list order stops after the last', async () => {
    const [t1, , t3] = ids[ALBUM].tracks
    const { page, close } = await open(`/music/${ALBUM}/${t3}?auto=1`, { viewport: { width: 800, height: 760 } })
    await page.evaluate(COUNT_ENDS)
    await untilPlaying(page)
    const mode = page.locator('.music-mode')
    assert.equal(await mode.getAttribute('title'), '列表循环')

    await page.evaluate(NEAR_END)
    await untilTrack(page, t1)
    await untilPlaying(page)

    await mode.click()
    assert.equal(await mode.getAttribute('title'), '单曲循环')
    await page.evaluate(NEAR_END)
    await waitFor(page, () => window.__ends >= 2, null, { timeout: 20000 })
    await untilPlaying(page)
    assert.equal(await hashId(page), t1)

    await mode.click()
    await mode.click()
    assert.equal(await mode.getAttribute('title'), '顺序播放')
    // Narrow: the playlist is a sheet; choosing a row closes it.
    await page.getByRole('button', { name: '☰ 播放列表' }).click()
    assert.equal(await page.locator('.music-list--sheet .music-list__title').innerText(), '播放列表 · 3 首')
    await page.locator(`.music-list--sheet .music-row[data-track="${t3}"]`).click()
    assert.equal(await page.locator('.music-sheet').count(), 0)
    await untilTrack(page, t3)
    await untilPlaying(page)
    await page.evaluate(NEAR_END)
    await waitFor(page, () => window.__ends >= 3, null, { timeout: 20000 })
    await waitFor(page, `(${STATE})() !== 'playing'`)
    assert.equal(await hashId(page), t3)
    assert.equal(await page.getByRole('button', { name: '播放', exact: true }).count(), 1)
    await close()
  })

  // The home page warms its first album's first song; the player adopts that
  // element. Once it holds data it has fired its canplay before the player
  // listens, and an address opened without a tap must still become ready.
  it('a song the home page warmed to the end of its loading opens ready from a plain address', async () => {
    const { page, errors, close } = await open('/')
    const src = await waitFor(
      page,
      () => [...document.querySelectorAll('body > audio')].find((a) => a.readyState === 4)?.getAttribute('src') ?? false,
      null,
      { timeout: 30000 },
    )
    const [, slug, n] = src.match(/\/media\/demo\/([^/]+)\/track(\d+)\.\w+$/) ?? []
    assert.ok(ids[slug], `a demo album's song is warmed: ${src}`)
    const id = ids[slug].tracks[Number(n) - 1]
    await page.evaluate(([s, i]) => (location.hash = `#/music/${s}/${i}`), [slug, id])
    await waitFor(page, `(${STATE})() === 'ready'`, null, { timeout: 10000 })
    assert.equal(await page.evaluate(() => document.querySelector('.music-engine audio')?.getAttribute('src')), src)
    assert.deepEqual(pageErrors(errors), [])
    await close()
  })

  it('a one-track album opens from its collection page straight into the player, waits for a press and repeats', async () => {
    const [only] = ids[SINGLE].tracks
    const { page, errors, close } = await open(`/collection/${SINGLE}`)
    await untilTrack(page, only)
    await waitFor(page, () => location.hash.startsWith('#/music/'))
    await waitFor(page, `(${STATE})() === 'ready'`, null, { timeout: 30000 })
    assert.equal(await page.evaluate(() => document.querySelector('.music-engine audio').paused), true)
    assert.equal(await page.getByRole('button', { name: '上一首' }).isDisabled(), true)
    assert.equal(await page.getByRole('button', { name: '下一首' }).isDisabled(), true)
    assert.equal(await page.locator('.music-header__count').innerText(), '共1首 · 正在听第1首')
    await page.evaluate(COUNT_ENDS)
    await page.getByRole('button', { name: '播放', exact: true }).click()
    await untilPlaying(page)
    await page.evaluate(NEAR_END)
    await waitFor(page, () => window.__ends >= 1, null, { timeout: 20000 })
    await untilPlaying(page)
    assert.equal(await hashId(page), only)
    assert.deepEqual(pageErrors(errors), [])
    await close()
  })

  it('a track that cannot be had shows the failure line, and the retry link plays it once it is there', async () => {
    const [late] = ids[TROUBLE].tracks
    const { page, errors, close } = await open(`/music/${TROUBLE}/${late}?auto=1`)
    await waitFor(page, `(${STATE})() === 'failed'`, null, { timeout: 30000 })
    assert.equal(await page.locator('.music-status--failed').innerText(), '这首歌唱不出来了，点我再试一次')
    assert.equal(await page.getByRole('button', { name: '重试', exact: true }).count(), 1)
    assert.equal(await hashId(page), late) // no skip to the next track

    // The child picks another track, which plays; back on the missing one it fails again.
    const [, good] = ids[TROUBLE].tracks
    await page.locator(`.music-row[data-track="${good}"]`).click()
    await untilTrack(page, good)
    await untilPlaying(page)
    await page.locator(`.music-row[data-track="${late}"]`).click()
    await untilTrack(page, late)
    await waitFor(page, `(${STATE})() === 'failed'`, null, { timeout: 30000 })

    const target = join(service.dataDir, LATE_FILE)
    mkdirSync(join(target, '..'), { recursive: true })
    copyFileSync(join(service.dataDir, 'media/demo/bedtime-songs/track1.mp3'), target)
    await page.getByRole('button', { name: '点我再试一次' }).click()
    await untilPlaying(page)
    assert.equal(await page.locator('.music-status').count(), 0)
    // The library's own complaints about the missing file are expected.
    assert.deepEqual(
      pageErrors(errors).filter((e) => !/404|Failed to load resource/.test(e)),
      [],
    )
    await close()
  })

  it('an unknown track says so and leads back to the collection', async () => {
    const { page, close } = await open(`/music/${ALBUM}/999999`)
    await page.getByText('找不到这一集啦').waitFor()
    await page.getByRole('button', { name: '返回列表' }).click()
    await waitFor(page, (slug) => location.hash === '#/collection/' + slug, ALBUM)
    await close()
  })
})

describe('music page inside the shell', { skip: skipShell }, () => {
  let fx, service, shell, ids, db

  before(async () => {
    fx = await startPlayerShell({ prepare: albumIds })
    ;({ service, shell, ids, db } = fx)
  })

  after(() => fx?.close())

  it('plays an album in the web view and reports play and complete, without switch_episode', async () => {
    const storage = await signedInStorage(service)
    await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', storage)
    const { id: collectionId, tracks } = ids[ALBUM]
    const [t1, t2, t3] = tracks
    const playing = async () => {
      await shell.waitFor(`return (${STATE})() === 'playing'`)
      const t0 = await shell.eval(`return (${AUDIO_TIME})()`)
      await pollUntil(async () => (await shell.eval(`return (${AUDIO_TIME})()`)) > t0 + 0.3, { what: 'time running on' })
    }
    await shell.navigate(`${PAGE_ORIGIN}/index.html#/collection/${ALBUM}`)
    await shell.waitFor(`return !!document.querySelector('.collection-tile[data-episode="${t1}"]')`)
    await clickReal(shell, `.collection-tile[data-episode="${t1}"]`)
    await shell.waitFor(`return location.hash.endsWith("/music/${ALBUM}/${t1}")`)
    await shell.waitFor(`return (${STATE})() === 'ready'`)
    await clickReal(shell, '.music-btn--play')
    await playing()

    await clickReal(shell, '.music-controls [aria-label="下一首"]')
    await shell.waitFor(`return location.hash.endsWith("/${t2}")`)
    await playing()
    await shell.eval(`(${NEAR_END})()`)
    await shell.waitFor(`return location.hash.endsWith("/${t3}")`)
    await playing()
    // One history entry for the album, at the track started last.
    const history = await shell.eval('return JSON.parse(localStorage.getItem("pavoli_play_history")).audio.map((e) => [e.slug, e.episodeId])')
    assert.deepEqual(history, [[ALBUM, t3]])

    const expected = [`play ${collectionId} ${t1}`, `play ${collectionId} ${t2}`, `complete ${collectionId} ${t2}`, `play ${collectionId} ${t3}`]
    const log = await activityReports(db, expected.length)
    assert.deepEqual([...log].sort(), [...expected].sort())
  })
})
