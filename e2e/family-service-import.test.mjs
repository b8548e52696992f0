// `family-service import` against real media made with ffmpeg: episodes in natural order with their
// titles, durations and covers, conversion of what the players cannot play, bad files reported and
// skipped, a second run that adds nothing, hostile file names, and a run killed half-way that leaves
// the database and the media folder as they were.
import { test, describe, before, after } from 'node:test'
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs'
import { tmpdir } from 'node:os'
import { dirname, join, relative } from 'node:path'
import { buildDir, startFamilyService } from './lib/family-service.mjs'
import { sqlite } from './lib/player-fixture.mjs'
import { ffprobeDuration, makeAudio, makeDurationBomb, makeNestedFormsPdf, makePdf, makePicture, makeVideo, pictureKind, pictureSize, processesOn } from './lib/media-fixture.mjs'

const binary = join(buildDir(), 'family-service')
const skip = existsSync(binary) ? false : 'needs PAVOLI_BUILD_DIR with family-service'

export function runImport(args, { onStdout } = {}) {
  return new Promise((resolve) => {
    const child = spawn(binary, ['import', ...args], { stdio: ['ignore', 'pipe', 'pipe'] })
    let out = ''
    child.stdout.setEncoding('utf8').on('data', (d) => {
      out += d
      onStdout?.(out, child)
    })
    child.stderr.setEncoding('utf8').on('data', (d) => (out += d))
    const timer = setTimeout(() => child.kill('SIGKILL'), 240000)
    child.on('exit', (code, signal) => {
      clearTimeout(timer)
      resolve({ code, signal, out })
    })
  })
}

// Every file under a folder with its size, for before/after comparisons.
function listing(dir) {
  const out = []
  const walk = (d) => {
    for (const name of readdirSync(d).sort()) {
      const p = join(d, name)
      if (statSync(p).isDirectory()) walk(p)
      else out.push(`${relative(dir, p)} ${statSync(p).size}`)
    }
  }
  if (existsSync(dir)) walk(dir)
  return out
}

const dumpContent = (db) =>
  sqlite(db, 'SELECT * FROM collections ORDER BY id; SELECT * FROM episodes ORDER BY id;')

describe('family-service import', { skip }, () => {
  let work, dataDir, settingsFile, db
  const media = {}
  const importArgs = (title, type, ...rest) => ['--settings', settingsFile, '--data', dataDir, '--family', '豆豆', '--title', title, '--type', type, ...rest]

  before(async () => {
    work = mkdtempSync(join(tmpdir(), 'pavoli-import-'))
    dataDir = join(work, 'data')
    // A data folder with the demo family, then the service stopped.
    const service = await startFamilyService({ dataDir })
    settingsFile = service.settingsFile
    await service.stop()
    db = join(dataDir, 'family.db')

    const v = join(work, 'videos')
    const m = join(work, 'songs')
    const b = join(work, 'books')
    for (const d of [v, m, b]) mkdirSync(d)
    media.videos = v
    media.songs = m
    media.books = b
    await makeVideo(join(v, '第2集 "小猪" 的家.mkv'), { seconds: 4 })  // H.264/AAC in Matroska: repackaged
    await makeVideo(join(v, '第10集.webm'), { seconds: 2, codec: 'vp8' })  // VP8/Vorbis: converted
    await makeVideo(join(v, '第1集.mp4'), { seconds: 3 })  // H.264/AAC MP4: copied
    await makeVideo(join(v, "-第3集 it's.mp4"), { seconds: 2.5 })
    copyFileSync(join(v, '第1集.mp4'), join(work, 'whole.mp4'))
    writeFileSync(join(v, '坏的.mp4'), readFileSync(join(work, 'whole.mp4')).subarray(0, 1500))  // moov atom missing
    writeFileSync(join(v, 'notes.mp4'), 'these are not the videos you are looking for\n')
    await makePicture(join(work, 'art.png'), 'purple')
    await makeAudio(join(m, 'song 2.flac'), { seconds: 3, cover: join(work, 'art.png') })
    await makeAudio(join(m, 'song 1.mp3'), { seconds: 2 })
    await makeAudio(join(m, 'song 10.mp3'), { seconds: 1.5 })
    makePdf(join(b, '第1本 颜色.pdf'), 3)
    writeFileSync(join(b, '假的.pdf'), 'not a pdf')
  })
  after(() => rmSync(work, { recursive: true, force: true }))

  test('imports videos, music and books in natural order with durations, covers and bad files skipped', async () => {
    const cover = join(work, 'art.png')
    const r = await runImport(importArgs('小猪一家', 'video', '--ages', '3-5', '--cover', cover, '--', media.videos))
    assert.equal(r.code, 1, r.out) // some files were refused
    // Numbered first, by number; the rest after them in natural order.
    assert.match(r.out, /\[1\/6\] 第1集\.mp4 {2}ok \(copied\)/)
    assert.match(r.out, /\[3\/6\] -第3集 it's\.mp4 {2}ok \(copied\)/)
    assert.match(r.out, /\[5\/6\] notes\.mp4 {2}refused/)
    assert.match(r.out, /第2集 "小猪" 的家\.mkv {2}ok \(repackaged\)/)
    assert.match(r.out, /第10集\.webm {2}ok \(converted\)/)
    assert.match(r.out, /refused: 坏的\.mp4: /)
    assert.match(r.out, /refused: notes\.mp4: /)
    assert.match(r.out, /new collection "小猪一家": 4 added, 0 already there, 2 refused/)

    const m = await runImport(importArgs('晚安小曲', 'music', media.songs))
    assert.equal(m.code, 0, m.out)
    assert.match(m.out, /song 2\.flac {2}ok \(converted\)/)
    const b = await runImport(importArgs('我的绘本', 'book', media.books))
    assert.equal(b.code, 1, b.out)
    assert.match(b.out, /refused: 假的\.pdf: /)

    const service = await startFamilyService({ dataDir })
    try {
      const { token } = await service.login()
      const list = await service.api('/api/kids/collections', { token })
      const mine = list.body.items.filter((c) => ['小猪一家', '晚安小曲', '我的绘本'].includes(c.title))
      assert.deepEqual(mine.map((c) => [c.title, c.type, c.episodeCount]), [['小猪一家', 'video', 4], ['晚安小曲', 'music', 3], ['我的绘本', 'book', 1]])
      assert.equal(mine[0].ageMin, 3)
      assert.equal(mine[0].ageMax, 5)

      const expected = {
        小猪一家: [['第1集', 3, 'video'], ['"小猪" 的家', 4, 'video'], ["it's", 2.5, 'video'], ['第10集', 2, 'video']],
        晚安小曲: [['song 1', 2, 'audio'], ['song 2', 3, 'audio'], ['song 10', 1.5, 'audio']],
        我的绘本: [['颜色', null, 'pdf']],
      }
      for (const c of mine) {
        const detail = (await service.api('/api/kids/collections/' + encodeURIComponent(c.slug), { token })).body
        assert.deepEqual(detail.episodes.map((e) => [e.title, e.episodeNumber, e.mediaType]), expected[c.title].map(([t, , k], i) => [t, i + 1, k]))
        for (const [i, e] of detail.episodes.entries()) {
          const want = expected[c.title][i][1]
          if (want === null) assert.equal(e.duration, undefined)
          else assert.ok(Math.abs(e.duration - want) <= 0.5, `${e.title}: ${e.duration} vs ${want}`)
          // Stored under names the service chose, served with ranges.
          assert.match(e.resourceUrl, /\/media\/lib\/[0-9a-f]{32}\/(media\.(mp4|mp3|m4a)|book\.pdf)$/)
          const file = join(dataDir, new URL(e.resourceUrl).pathname)
          if (want !== null) assert.ok(Math.abs((await ffprobeDuration(file)) - want) <= 0.5, e.title)
          const res = await fetch(e.resourceUrl, { headers: { Range: 'bytes=0-3' } })
          assert.equal(res.status, 206)
          if (e.coverUrl) {
            const pic = Buffer.from(await (await fetch(e.coverUrl)).arrayBuffer())
            assert.ok(pictureKind(pic), `${e.title} cover is a picture`)
          }
        }
        const withCover = detail.episodes.filter((e) => e.coverUrl).length
        // Every video has a frame, the FLAC its embedded art, the book its first page.
        // Tracks without art of their own show the album's or the collection's.
        assert.equal(withCover, { 小猪一家: 4, 晚安小曲: 3, 我的绘本: 1 }[c.title], c.title)
        const collectionCover = Buffer.from(await (await fetch(detail.coverUrl)).arrayBuffer())
        assert.ok(pictureKind(collectionCover), c.title)
      }
      const book = (await service.api('/api/kids/collections/' + encodeURIComponent(mine[2].slug), { token })).body
      assert.equal(pictureKind(Buffer.from(await (await fetch(book.episodes[0].coverUrl)).arrayBuffer())), 'png')
      const song = (await service.api('/api/kids/collections/' + encodeURIComponent(mine[1].slug), { token })).body
      assert.match(song.episodes[1].resourceUrl, /\.m4a$/) // FLAC became AAC
      assert.match(song.episodes[0].resourceUrl, /\.mp3$/) // MP3 stayed as it was
    } finally {
      await service.stop()
    }
    assert.deepEqual(readdirSync(join(dataDir, 'staging')), [])
  })

  test('a second run adds nothing twice', async () => {
    const before = await dumpContent(db)
    const files = listing(join(dataDir, 'media'))
    const r = await runImport(importArgs('小猪一家', 'video', '--', media.videos))
    assert.match(r.out, /collection "小猪一家": 0 added, 4 already there, 2 refused/)
    const m = await runImport(importArgs('晚安小曲', 'music', join(media.songs, 'song 1.mp3'), media.songs))
    assert.equal(m.code, 0, m.out)
    assert.match(m.out, /0 added, 4 already there, 0 refused/)
    assert.equal(await dumpContent(db), before)
    assert.deepEqual(listing(join(dataDir, 'media')), files)
  })

  test('with --hls a video becomes an HLS playlist with its segments', async () => {
    const r = await runImport(importArgs('海底', 'video', '--hls', join(media.videos, '第1集.mp4')))
    assert.equal(r.code, 0, r.out)
    assert.match(r.out, /第1集\.mp4 {2}ok \(repackaged\)/) // H.264/AAC copied into segments
    const [url, duration] = (await sqlite(db, "SELECT e.resource_url, e.duration FROM episodes e JOIN collections c ON c.id = e.collection_id WHERE c.title = '海底';")).split('|')
    assert.match(url, /^\{media\}\/media\/lib\/[0-9a-f]{32}\/index\.m3u8$/)
    const playlist = join(dataDir, url.slice('{media}/'.length))
    const segments = readFileSync(playlist, 'utf8').split('\n').filter((l) => l.endsWith('.ts'))
    assert.ok(segments.length >= 1 && segments.every((s) => existsSync(join(dirname(playlist), s))), segments.join())
    assert.ok(Math.abs((await ffprobeDuration(playlist)) - 3) <= 0.5)
    assert.ok(Math.abs(Number(duration) - 3) <= 0.5)
  })

  test('refuses bad arguments and unknown families', async () => {
    const cases = [
      [['--settings', settingsFile, '--data', dataDir, '--family', '豆豆', '--type', 'video', media.videos], 2, /--title/],
      [importArgs('x', 'movie', media.videos), 2, /--type/],
      [importArgs('x', 'video', '--ages', '5-3', media.videos), 2, /--ages/],
      [importArgs('x', 'video', '-第3集.mp4'), 2, /unknown option -第3集\.mp4/],
      [['--settings', settingsFile, '--data', dataDir, '--family', '没有这家', '--title', 'x', '--type', 'video', media.videos], 1, /no family/],
      [importArgs('小猪一家', 'music', media.songs), 1, /is a video collection/],
    ]
    const before = await dumpContent(db)
    for (const [args, code, message] of cases) {
      const r = await runImport(args)
      assert.equal(r.code, code, r.out)
      assert.match(r.out, message)
    }
    assert.equal(await dumpContent(db), before)
  })

  test('a file that is really a playlist of other files is refused and nothing of them is stored', async () => {
    const root = join(work, 'probe')
    const inner = join(root, 'drop', 'in')
    mkdirSync(join(root, 'media'), { recursive: true })
    mkdirSync(inner, { recursive: true })
    const secret = join(root, 'media', 'private.ts')
    await makeVideo(secret, { seconds: 2 })
    const playlist = (target) => `#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXTINF:2.0,\n${target}\n#EXT-X-ENDLIST\n`
    writeFileSync(join(inner, 'absolute.avi'), playlist('file://' + secret))
    writeFileSync(join(inner, 'relative.avi'), playlist('../../media/private.ts'))
    writeFileSync(join(inner, 'list.mkv'), `ffconcat version 1.0\nfile '${secret}'\n`)
    const before = await dumpContent(db)
    const files = listing(join(dataDir, 'media'))
    const r = await runImport(importArgs('偷看', 'video', inner))
    assert.equal(r.code, 1, r.out)
    assert.match(r.out, /0 added, 0 already there, 3 refused/)
    for (const name of ['absolute.avi', 'relative.avi', 'list.mkv']) assert.match(r.out, new RegExp(`refused: ${name.replace('.', '\\.')}: `))
    assert.equal(await dumpContent(db), before)
    assert.deepEqual(listing(join(dataDir, 'media')), files)
    assert.deepEqual(readdirSync(join(dataDir, 'staging')), [])
  })

  test('a duration bomb converts in a moment and a nested-forms PDF is stopped at its bound, no tool left running', async () => {
    const dir = join(work, 'bombs')
    mkdirSync(dir)
    const bomb = join(dir, 'ten hours.mkv')
    const pdf = join(dir, 'nested.pdf')
    await makeDurationBomb(bomb)
    makeNestedFormsPdf(pdf)
    assert.ok(statSync(bomb).size < 16 * 1024 && statSync(pdf).size < 16 * 1024)
    const bounded = (seconds) => {
      const file = join(work, `settings-${seconds}.env`)
      writeFileSync(file, readFileSync(settingsFile, 'utf8') + `\nPAVOLI_MEDIA_TOOL_MAX_SECONDS=${seconds}\n`)
      return file
    }
    const args = (settings, title, type, file) => ['--settings', settings, '--data', dataDir, '--family', '豆豆', '--title', title, '--type', type, file]
    // Frames keep their times, so the gap is not filled: done well inside a bound of 60 s per tool.
    const v = await runImport(args(bounded(60), '十小时', 'video', bomb))
    assert.equal(v.code, 0, v.out)
    assert.match(v.out, /ten hours\.mkv {2}ok \(converted\)/)
    assert.deepEqual(processesOn(bomb), [])
    // The renderer would go on for hours: its group is killed at the bound of 3 s.
    const started = Date.now()
    const b = await runImport(args(bounded(3), '套娃', 'book', pdf))
    assert.equal(b.code, 1, b.out)
    assert.match(b.out, /refused: nested\.pdf: 处理超时（超过 3 秒），已停止/)
    assert.ok(Date.now() - started < 60000, `took ${Date.now() - started} ms`)
    assert.deepEqual(processesOn(pdf), [])
    assert.deepEqual(readdirSync(join(dataDir, 'staging')), [])
  })

  test('names with control characters are refused and print escaped, long names are cut, a 100 MB cover is scaled', async () => {
    const dir = join(work, 'odd names')
    mkdirSync(dir)
    copyFileSync(join(media.videos, '第1集.mp4'), join(dir, 'bell\x07 \x1b[2Jclear.mp4'))
    await makeVideo(join(dir, '长'.repeat(80) + '.mp4'), { seconds: 1 })
    const big = join(work, 'big.bmp')
    await makePicture(big, 'teal', '5800x5800')
    assert.ok(statSync(big).size > 100e6)
    const r = await runImport(importArgs('怪名字', 'video', '--cover', big, '--', dir))
    assert.equal(r.code, 1, r.out)
    assert.doesNotMatch(r.out, /[\x00-\x09\x0b-\x1f\x7f-\x9f]/) // nothing reaches the terminal raw
    assert.match(r.out, /refused: bell\\x07 \\x1b\[2Jclear\.mp4: /)
    assert.match(r.out, /new collection "怪名字": 1 added, 0 already there, 1 refused/)
    const [title, cover] = (await sqlite(db, "SELECT e.title, c.cover_url FROM episodes e JOIN collections c ON c.id = e.collection_id WHERE c.title = '怪名字';")).split('|')
    assert.equal(title, '长'.repeat(60))
    const coverFile = join(dataDir, cover.trim().slice('{media}/'.length))
    assert.equal(pictureKind(readFileSync(coverFile)), 'jpeg')
    assert.ok(statSync(coverFile).size <= 300 * 1024, `${statSync(coverFile).size} bytes`)
    assert.deepEqual(await pictureSize(coverFile), [800, 800])
    rmSync(big)
  })

  test('music takes titles, track numbers and art from its tags; every track gets a cover; a new episode goes into its place', async () => {
    const dir = join(work, 'album')
    mkdirSync(dir)
    const art = join(work, 'art.png')
    const album = '晚安曲'
    await makeAudio(join(dir, '01 - track01.mp3'), { seconds: 1, cover: art, tags: { title: '小星星', album, track: '2/3' } })
    await makeAudio(join(dir, '02 - track02.mp3'), { seconds: 1, cover: art, tags: { title: '两只老虎', album, track: '1/3' } })
    await makeAudio(join(dir, 'bonus.flac'), { seconds: 1, tags: { title: '月亮', album, track: '3' } })
    await makeAudio(join(dir, 'extra.ogg'), { seconds: 1, tags: { title: '摇篮曲\u001b[5m' } }) // a tag that breaks the rule
    await makeAudio(join(dir, '空格 name (1).mp3'), { seconds: 1 })
    const r = await runImport(importArgs('晚安曲', 'music', dir))
    assert.equal(r.code, 0, r.out)
    const service = await startFamilyService({ dataDir })
    try {
      const { token } = await service.login()
      const slugOf = async (title) => (await service.api('/api/kids/collections', { token })).body.items.find((c) => c.title === title).slug
      const music = (await service.api('/api/kids/collections/' + encodeURIComponent(await slugOf('晚安曲')), { token })).body
      assert.deepEqual(music.episodes.map((e) => e.title), ['两只老虎', '小星星', '月亮', 'extra', '空格 name (1)'])
      const own = music.episodes[0].coverUrl
      assert.ok(music.episodes.every((e) => e.coverUrl), 'every track has a cover')
      assert.equal(music.episodes[2].coverUrl, own, "the FLAC shows its album's art")
      assert.equal(music.coverUrl, own, "the collection's cover is its first track's")
      for (const e of music.episodes) assert.equal(pictureKind(Buffer.from(await (await fetch(e.coverUrl)).arrayBuffer())), 'jpeg', e.title)
    } finally {
      await service.stop()
    }
    // Into an existing series: after 第3集, before 第10集.
    await makeVideo(join(work, '第4集 新.mp4'), { seconds: 1 })
    const v = await runImport(importArgs('小猪一家', 'video', join(work, '第4集 新.mp4')))
    assert.equal(v.code, 0, v.out)
    const titles = (await sqlite(db, "SELECT e.title FROM episodes e JOIN collections c ON c.id = e.collection_id WHERE c.title = '小猪一家' ORDER BY e.position;")).trim().split('\n')
    assert.deepEqual(titles, ['第1集', '"小猪" 的家', "it's", '新', '第10集'])
  })

  test('a run killed with SIGKILL leaves the database and the media folder as they were', async () => {
    const big = join(work, 'big')
    mkdirSync(big)
    await makeVideo(join(big, 'long 1.avi'), { seconds: 20, codec: 'mpeg4', size: '640x360', rate: 25 })
    await makeVideo(join(big, 'long 2.mp4'), { seconds: 2 })
    const before = await dumpContent(db)
    const files = listing(join(dataDir, 'media'))
    const staging = join(dataDir, 'staging')
    const staged = () => (existsSync(staging) ? readdirSync(staging).flatMap((d) => readdirSync(join(staging, d))) : [])
    // Killed while ffmpeg converts the first file.
    const child = spawn(binary, ['import', ...importArgs('长片', 'video', big)], { stdio: 'ignore' })
    const exited = new Promise((res) => child.once('exit', res))
    let killed = false
    for (let i = 0; i < 600 && !killed && child.exitCode === null; i++) {
      await new Promise((res) => setTimeout(res, 100))
      if (staged().some((f) => f.startsWith('media.'))) killed = child.kill('SIGKILL')
    }
    assert.ok(killed, 'the import was caught converting')
    await exited
    assert.equal(await dumpContent(db), before)
    assert.deepEqual(listing(join(dataDir, 'media')), files)

    // The next run clears what the killed one left in staging.
    const r = await runImport(importArgs('长片', 'video', join(big, 'long 2.mp4')))
    assert.equal(r.code, 0, r.out)
    assert.match(r.out, /new collection "长片": 1 added/)
    assert.deepEqual(readdirSync(staging), [])
  })
})
