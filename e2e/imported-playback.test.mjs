// Collections brought in with `family-service import` (an MKV repackaged, a FLAC converted, a PDF)
// play in Chromium under the shell-like policy and in the real shell (WebKitGTK with GStreamer).
import assert from 'node:assert/strict'
import { execFile } from 'node:child_process'
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { after, before, describe, it } from 'node:test'
import { openPage, waitFor } from './lib/browser.mjs'
import { buildDir } from './lib/family-service.mjs'
import { clickReal, collectionIds, skipBrowser, skipShell, startPlayerShell, startPlayerSite } from './lib/player-fixture.mjs'
import { makeAudio, makePdf, makePicture, makeVideo } from './lib/media-fixture.mjs'
import { PAGE_ORIGIN, pollUntil } from './lib/shell.mjs'

const run = promisify(execFile)
const TITLES = { video: '我们的动画', music: '我们的歌', book: '我们的绘本' }

// Imports one collection of each type into the running service's data folder.
async function importAll(service, db) {
  const work = mkdtempSync(join(tmpdir(), 'pavoli-imported-'))
  try {
    for (const t of Object.keys(TITLES)) mkdirSync(join(work, t))
    await makeVideo(join(work, 'video', '第1集.mkv'), { seconds: 4 })
    await makePicture(join(work, 'art.png'))
    await makeAudio(join(work, 'music', '第1首.flac'), { seconds: 4, cover: join(work, 'art.png') })
    makePdf(join(work, 'book', '第1本.pdf'), 3)
    for (const [type, title] of Object.entries(TITLES)) {
      await run(join(buildDir(), 'family-service'), ['import', '--settings', service.settingsFile, '--data', service.dataDir,
        '--family', '豆豆', '--title', title, '--type', type, join(work, type)])
    }
  } finally {
    rmSync(work, { recursive: true, force: true })
  }
  return collectionIds(db, `c.title IN ('${Object.values(TITLES).join("', '")}')`)
}

const VIDEO_STATE = () => document.querySelector('.video-player')?.dataset.state ?? null
const VIDEO_TIME = () => document.querySelector('.video-player video')?.currentTime ?? -1
const MUSIC_STATE = () => document.querySelector('.music-player')?.dataset.state ?? null
const AUDIO_TIME = () => document.querySelector('.music-engine audio')?.currentTime ?? -1
const BOOK_READY = (pill) => {
  const c = document.querySelector('.book-base canvas')
  return document.querySelector('.book-header__pill')?.textContent.trim() === pill && !document.querySelector('.book-sheet') && !!c && c.width > 1
}

describe('imported collections in a browser', { skip: skipBrowser }, () => {
  let fx
  before(async () => {
    fx = await startPlayerSite({ prepare: async (db) => db })
    fx.ids = await importAll(fx.service, fx.db)
  })
  after(() => fx?.close())

  it('plays the video and the music and shows the book', async () => {
    const [video, music, book] = await Promise.all(Object.values(TITLES).map((t) => slugFor(fx, t)))
    const open = (hash) =>
      openPage(fx.browser, fx.site.url('/#' + hash), {
        reducedMotion: 'reduce',
        initScript: (s) => {
          for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
        },
        initArg: fx.storage,
      })
    const v = await open(`/play/${encodeURIComponent(video)}/${fx.ids[video].episodes[0]}`)
    await waitFor(v.page, `(${VIDEO_STATE})() === 'started'`, null, { timeout: 30000 })
    const t0 = await v.page.evaluate(VIDEO_TIME)
    await waitFor(v.page, `(${VIDEO_TIME})() > ${t0 + 0.3}`)
    await v.close()

    const m = await open(`/music/${encodeURIComponent(music)}/${fx.ids[music].episodes[0]}`)
    await waitFor(m.page, `['ready', 'playing'].includes((${MUSIC_STATE})())`, null, { timeout: 30000 })
    if ((await m.page.evaluate(MUSIC_STATE)) !== 'playing') await m.page.click('.music-btn--play')
    await waitFor(m.page, `(${AUDIO_TIME})() > 0.3`, null, { timeout: 30000 })
    await m.close()

    const b = await open(`/book/${encodeURIComponent(book)}/${fx.ids[book].episodes[0]}`)
    await waitFor(b.page, BOOK_READY, '1 / 3 页', { timeout: 30000 })
    await b.close()
  })
})

describe('imported collections inside the shell', { skip: skipShell }, () => {
  let fx
  before(async () => {
    fx = await startPlayerShell({ prepare: async (db) => db })
    fx.ids = await importAll(fx.service, fx.db)
  })
  after(() => fx?.close())

  it('plays the video and the music and shows the book in WebKitGTK', async () => {
    const { shell } = fx
    const { token, family } = await fx.service.login()
    const storage = { pavoli_family_token: token, pavoli_family_nickname: family.nickname, pavoli_family_settings: JSON.stringify(family) }
    await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', storage)
    const [video, music, book] = await Promise.all(Object.values(TITLES).map((t) => slugFor(fx, t)))

    await shell.navigate(`${PAGE_ORIGIN}/index.html#/collection/${encodeURIComponent(video)}`)
    const e1 = fx.ids[video].episodes[0]
    await shell.waitFor(`return !!document.querySelector('.collection-tile[data-episode="${e1}"]')`)
    await clickReal(shell, `.collection-tile[data-episode="${e1}"]`)
    await shell.waitFor(`return (${VIDEO_STATE})() === 'started'`, { timeoutMs: 60000 })
    const t0 = await shell.eval(`return (${VIDEO_TIME})()`)
    await pollUntil(async () => (await shell.eval(`return (${VIDEO_TIME})()`)) > t0 + 0.3, { what: 'the video playing' })
    await shell.eval('document.querySelector(".video-player video").pause()')

    const t1 = fx.ids[music].episodes[0]
    // A one-track album's collection page goes straight on to its player.
    await shell.navigate(`${PAGE_ORIGIN}/index.html#/collection/${encodeURIComponent(music)}`)
    await shell.waitFor(`return location.hash.endsWith('/${t1}') && !!document.querySelector('.music-page')`)
    await shell.waitFor(`return (${MUSIC_STATE})() === 'ready' || (${MUSIC_STATE})() === 'playing'`, { timeoutMs: 60000 })
    if ((await shell.eval(`return (${MUSIC_STATE})()`)) !== 'playing') await clickReal(shell, '.music-btn--play')
    await pollUntil(async () => (await shell.eval(`return (${AUDIO_TIME})()`)) > 0.3, { what: 'the music playing' })
    await shell.eval('document.querySelector(".music-engine audio").pause()')

    await shell.navigate(`${PAGE_ORIGIN}/index.html#/book/${encodeURIComponent(book)}/${fx.ids[book].episodes[0]}`)
    await shell.waitFor(`return (${BOOK_READY})(arguments[0])`, { args: ['1 / 3 页'], timeoutMs: 60000 })
  })
})

// The slug of the imported collection titled `title`.
async function slugFor(fx, title) {
  const { body } = await fx.service.api('/api/kids/collections', { token: fx.token ?? (await fx.service.login()).token })
  return body.items.find((c) => c.title === title).slug
}
