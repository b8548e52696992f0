// Browsing in Chromium, as a new user meets it: the built page under the
// shell-like policy, against the real family service with its demo content
// (plus a few collections of our own, see browse-fixture.mjs).
import assert from 'node:assert/strict'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { builtPageDir, launchBrowser, openPage, serveDir, waitFor } from './lib/browser.mjs'
import { startFamilyService } from './lib/family-service.mjs'
import { pageErrors } from './lib/player-fixture.mjs'
import { addBrowseContent, databaseFile, MARKUP_TITLE, MIXED, MIXED_EPISODES, EMPTY_ALBUM, VIDEO_BOOK } from './browse-fixture.mjs'
import { passParentsGate } from './lib/parents-gate.mjs'

const buildDir = process.env.PAVOLI_BUILD_DIR
const pageDir = builtPageDir()
const skip =
  pageDir && existsSync(join(buildDir, 'family-service')) ? false : 'needs PAVOLI_BUILD_DIR with the page and family-service'

const HISTORY_MODULE = readFileSync(new URL('../src/player/playHistory.js', import.meta.url))

describe('browsing in a browser', { skip }, () => {
  let service, site, browser, ids, session

  before(async () => {
    service = await startFamilyService()
    service.origin = new URL(service.baseUrl).origin
    ids = await addBrowseContent(databaseFile(service.dataDir))
    site = await serveDir(pageDir, {
      policy: 'shell',
      // The play-history module itself, so the tests can write history the way the players do.
      routes: { '/__play-history.mjs': { body: HISTORY_MODULE, type: 'text/javascript; charset=utf-8' } },
    })
    browser = await launchBrowser()
    session = await signIn()
  })

  after(async () => {
    await browser?.close()
    await site?.close()
    await service?.stop()
  })

  const hash = (page) => page.evaluate(() => decodeURIComponent(location.hash))
  const untilHash = (page, expected) =>
    waitFor(page, (h) => decodeURIComponent(location.hash) === h && h, expected).catch(async (e) => {
      throw new Error(`expected ${expected}, at ${await hash(page)}: ${e.message}`)
    })
  const text = (page, selector) => page.locator(selector).innerText()

  // A fresh browser profile that is already signed in (the session the first
  // test obtained through the login page), or signed out.
  async function openApp(path, { signedIn = true, viewport } = {}) {
    const opened = await openPage(browser, site.url('/' + path), {
      viewport,
      reducedMotion: 'reduce', // no waiting for page transitions and press jiggles
      initScript: (s) => {
        if (s && !sessionStorage.getItem('seeded')) {
          sessionStorage.setItem('seeded', '1')
          for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v)
        }
      },
      initArg: signedIn ? session : null,
    })
    const dialogs = []
    opened.page.on('dialog', (d) => {
      dialogs.push(d.message())
      d.dismiss().catch(() => {})
    })
    return { ...opened, dialogs }
  }

  // A fresh document at `path`, so the router starts a new history state.
  async function load(page, path) {
    await page.goto('about:blank')
    await page.goto(site.url('/' + path))
  }

  // Navigates the way a page does (the player pages are not built yet).
  const routerPush = (page, to) =>
    page.evaluate((t) => document.querySelector('#app').__vue_app__.config.globalProperties.$router.push(t), to)

  // Signs in through the login page once; later tests start with this session.
  async function signIn() {
    const { page, close } = await openPage(browser, site.url('/#/login'))
    await page.getByRole('button', { name: /进入星球/ }).waitFor()
    await page.keyboard.type(service.passcode)
    await page.keyboard.press('Enter')
    await page.locator('.home-page').waitFor()
    const stored = await page.evaluate(() => ({
      pavoli_family_token: localStorage.getItem('pavoli_family_token'),
      pavoli_family_nickname: localStorage.getItem('pavoli_family_nickname'),
      pavoli_family_settings: localStorage.getItem('pavoli_family_settings'),
    }))
    await close()
    return stored
  }

  // The home page alone on screen (no page leaving or entering) with its tiles.
  async function homeLoaded(page) {
    await waitFor(
      page,
      () =>
        document.querySelectorAll('.home-page').length === 1 &&
        !document.querySelector('.page-leave-active, .page-enter-active') &&
        !!document.querySelector('.home-tile'),
      null,
      { timeout: 30000 },
    )
  }

  it('refuses a wrong passcode with a shake, then signs in for good', async () => {
    const { page, errors, close } = await openApp('', { signedIn: false })
    await untilHash(page, '#/login')
    const verifies = []
    page.on('request', (r) => r.url().endsWith('/api/kids/verify') && verifies.push(r))

    // Nothing typed: a message, no request.
    await page.getByRole('button', { name: /进入星球/ }).click()
    assert.equal(await text(page, '[role=alert]'), '先输入爸爸妈妈给你的数字口令吧～')
    assert.equal(verifies.length, 0)

    // Nine digits on the keypad keep eight.
    for (const d of '123456789') await page.getByRole('button', { name: d, exact: true }).click()
    assert.equal(await text(page, '[role=status]'), '12345678')
    assert.equal(await text(page, '[role=alert]'), '') // a digit cleared the message
    await page.getByRole('button', { name: '删除一位' }).click()
    await page.getByRole('button', { name: '清空' }).click()
    assert.equal(await text(page, '[role=status]'), '点下面的数字')

    const wrong = service.passcode.replace(/.$/, (c) => String((Number(c) + 1) % 10))
    // With the focus on a keypad button, Enter would press that button.
    await page.evaluate(() => document.activeElement.blur())
    await page.keyboard.type(wrong)
    await page.keyboard.press('Enter')
    await waitFor(page, () => !!document.querySelector('.login-card--shake'))
    assert.equal(await text(page, '[role=alert]'), '口令好像不对，再问问爸爸妈妈吧～')
    assert.equal(await text(page, '[role=status]'), wrong) // kept after a failure
    await waitFor(page, () => !document.querySelector('.login-card--shake'))
    assert.equal(verifies.length, 1)

    await page.keyboard.press('Escape')
    // Enter on a focused key presses that key only; nothing is submitted.
    await page.getByRole('button', { name: '0', exact: true }).focus()
    await page.keyboard.press('Enter')
    assert.equal(await text(page, '[role=status]'), '0')
    assert.equal(verifies.length, 1)
    await page.keyboard.press('Escape')
    await page.evaluate(() => document.activeElement.blur())

    const before = await page.evaluate(() => history.length)
    await page.keyboard.type(service.passcode)
    await page.keyboard.press('Enter')
    await untilHash(page, '#/')
    await homeLoaded(page)
    assert.equal(await text(page, '.home-header__name'), '嗨，豆豆！')
    // The login page was replaced: nothing in the app leads back to it.
    assert.equal(await page.evaluate(() => history.length), before)
    assert.equal(await page.evaluate(() => history.state.back), null)

    const stored = await page.evaluate(() => ({
      token: localStorage.getItem('pavoli_family_token'),
      nickname: localStorage.getItem('pavoli_family_nickname'),
      family: localStorage.getItem('pavoli_family_settings'),
    }))
    assert.ok(stored.token)
    assert.equal(stored.nickname, '豆豆')
    assert.equal(typeof JSON.parse(stored.family).id, 'number')
    assert.deepEqual(errors.filter((e) => !/status of 400/.test(e)), [])
    await close()
  })

  it('filters by type, name and age, clears filters and picks at random', async () => {
    const { page, errors, close } = await openApp('#/')
    await homeLoaded(page)
    const all = await page.locator('.home-tile').count()
    const slugs = () => page.locator('.home-tile').evaluateAll((els) => els.map((e) => e.dataset.slug))
    const chipCount = (key) => text(page, `[data-chip="${key}"] .home-chip__count`)
    const sectionCount = () => text(page, '.home-section-head__count')

    assert.ok(all >= 11, `demo content plus ours, got ${all}`)
    assert.equal(await text(page, '.home-hero__num'), String(all))
    assert.equal(await chipCount('all'), String(all))
    const perType = await page
      .locator('.home-tile')
      .evaluateAll((els) => els.map((e) => e.querySelector('.home-tile__badge').textContent.trim()))
    for (const [key, label] of [['video', '动画'], ['music', '音乐'], ['book', '绘本']]) {
      assert.equal(await chipCount(key), String(perType.filter((l) => l.endsWith(label)).length), key)
    }

    // Type chip: the counts keep ignoring it.
    await page.locator('[data-chip="music"]').click()
    assert.equal(await page.locator('[data-chip="music"]').getAttribute('aria-pressed'), 'true')
    assert.equal(await page.locator('[data-chip="all"]').getAttribute('aria-pressed'), 'false')
    assert.equal(await text(page, '.home-section-head__title'), '音乐星球')
    assert.ok((await slugs()).includes(EMPTY_ALBUM))
    assert.equal(await chipCount('all'), String(all))
    await page.locator('[data-chip="all"]').click()

    // Search matches slug and title, any case, white space ignored.
    await page.getByRole('button', { name: '搜索星球' }).click()
    const field = page.getByRole('searchbox', { name: '搜索星球' })
    await field.waitFor()
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute('type')), 'search')
    await field.fill('  BOBO ')
    assert.deepEqual(await slugs(), ['bobo-bear'])
    assert.equal(await sectionCount(), '1 个')
    assert.equal(await chipCount('all'), '1')
    await field.fill('海底')
    assert.deepEqual(await slugs(), ['ocean-hls'])
    await page.getByRole('button', { name: '清空关键字' }).click()
    assert.equal(await field.inputValue(), '')
    assert.equal(await page.locator('.home-tile').count(), all)

    // Age 6: a 3-only album drops out, a 6-only book and a collection without bounds stay.
    await page.getByRole('button', { name: '按年龄筛选' }).click()
    await page.locator('.home-age', { hasText: '6 岁' }).click()
    await page.locator('.home-ages').waitFor({ state: 'detached' }) // choosing closes the panel
    assert.match(await text(page, '[aria-label="按年龄筛选"]'), /6 岁/)
    let visible = await slugs()
    assert.ok(!visible.includes(EMPTY_ALBUM))
    assert.ok(visible.includes(VIDEO_BOOK))
    assert.ok(visible.includes(MIXED))

    // Nothing found: the empty card; "清除筛选" keeps the type chip.
    await page.locator('[data-chip="music"]').click()
    await field.fill('zzz')
    await page.getByText('没找到这样的星球…').waitFor()
    await page.getByRole('button', { name: '随便看看' }).click() // nothing to pick from
    await page.getByRole('button', { name: '清除筛选' }).click()
    assert.equal(await page.locator('[data-chip="music"]').getAttribute('aria-pressed'), 'true')
    await page.locator('.home-search').waitFor({ state: 'detached' })
    assert.match(await text(page, '[aria-label="按年龄筛选"]'), /选年龄/)
    visible = await slugs()
    assert.ok(visible.includes(EMPTY_ALBUM))
    assert.equal(await hash(page), '#/')

    // "收起" empties the query.
    await page.getByRole('button', { name: '搜索星球' }).click()
    await page.getByRole('searchbox').fill('zzz')
    await page.getByRole('button', { name: '收起' }).click()
    assert.deepEqual(await slugs(), visible)

    // Random pick among what is visible.
    await page.locator('[data-chip="all"]').click()
    await page.getByRole('button', { name: '搜索星球' }).click()
    await page.getByRole('searchbox').fill('dino')
    await page.getByRole('button', { name: '随便看看' }).click()
    await untilHash(page, '#/collection/dino-team')
    // The collection page warms a player for its start button, whose skin's
    // inline style attributes the page policy refuses.
    assert.deepEqual(pageErrors(errors), [])
    await close()
  })

  it('opens each kind of collection where it belongs', async () => {
    const { page, close } = await openApp('#/')
    const cases = [
      ['bobo-bear', '#/collection/bobo-bear'],
      ['bedtime-songs', `#/music/bedtime-songs/${ids.firstEpisode['bedtime-songs']}?auto=1`],
      [EMPTY_ALBUM, `#/collection/${EMPTY_ALBUM}`],
      ['小兔子找朋友', `#/book/小兔子找朋友/${ids.firstEpisode['小兔子找朋友']}`],
      ['colors-book', '#/collection/colors-book'],
      [VIDEO_BOOK, `#/book/${VIDEO_BOOK}/${ids.firstEpisode[VIDEO_BOOK]}`],
    ]
    for (const [slug, expected] of cases) {
      await page.goto(site.url('/#/'))
      await homeLoaded(page)
      await page.locator(`.home-tile[data-slug="${slug}"]`).click()
      await untilHash(page, expected)
    }
    await page.goto(site.url('/#/'))
    await homeLoaded(page)
    assert.equal(await text(page, `.home-tile[data-slug="${EMPTY_ALBUM}"] .home-tile__count`), '1 首')
    assert.equal(await text(page, '.home-tile[data-slug="coming-soon"] .home-tile__count'), '马上就来')
    assert.equal(await text(page, '.home-tile[data-slug="bobo-bear"] .home-tile__count'), '3 集')
    await close()
  })

  it('lists episodes, routes each media type and goes back the right way', async () => {
    const { page, errors, dialogs, close } = await openApp('#/')
    await homeLoaded(page)
    // A title that looks like markup is shown as text.
    assert.equal(await text(page, `.home-tile[data-slug="${MIXED}"] .home-tile__title`), MARKUP_TITLE)
    await page.locator(`.home-tile[data-slug="${MIXED}"]`).click()
    await untilHash(page, `#/collection/${MIXED}`)
    await page.locator('.collection-tile[data-episode]').first().waitFor()
    assert.equal(await text(page, '.collection-header__title'), MARKUP_TITLE)
    assert.equal(await text(page, '.collection-card__title'), MARKUP_TITLE)
    assert.equal(await text(page, '.collection-header__pill'), `${MIXED_EPISODES.length} 集`)
    assert.equal(await page.locator('img[src="x"], b').count(), 0)

    const episodeIds = ids.episodes[MIXED]
    for (const [i, e] of MIXED_EPISODES.entries()) {
      const tile = page.locator(`.collection-tile[data-episode="${episodeIds[i]}"]`)
      assert.equal(await tile.locator('.collection-tile__title').innerText(), e.title)
      assert.equal(await tile.locator('.collection-tile__num').innerText(), String(i + 1))
      const duration = tile.locator('.collection-tile__duration')
      assert.equal((await duration.count()) ? await duration.innerText() : '', e.label, e.title)
    }

    // Each media type opens its player; back returns to the collection.
    for (const [i, e] of MIXED_EPISODES.entries()) {
      await page.locator(`.collection-tile[data-episode="${episodeIds[i]}"]`).click()
      await untilHash(page, `#/${e.route}/${MIXED}/${episodeIds[i]}`)
      await page.goBack()
      await untilHash(page, `#/collection/${MIXED}`)
      await page.locator('.collection-tile[data-episode]').first().waitFor()
    }

    // Reached from home, back goes back in history to home.
    await page.getByRole('button', { name: '返回' }).click()
    await untilHash(page, '#/')
    assert.ok(await page.evaluate(() => history.state.forward), 'went back, not replaced')

    // After a player, back never returns into it: it replaces the route with home.
    await page.locator(`.home-tile[data-slug="${MIXED}"]`).click()
    await page.getByRole('button', { name: /开始播放/ }).click()
    await untilHash(page, `#/play/${MIXED}/${episodeIds[0]}`)
    await routerPush(page, { name: 'collection', params: { slug: MIXED } })
    await page.locator('.collection-tile[data-episode]').first().waitFor()
    await page.getByRole('button', { name: '返回' }).click()
    await untilHash(page, '#/')
    assert.equal(await page.evaluate(() => history.state.forward), null)
    assert.deepEqual(dialogs, [])
    // The player's own markup carries style attributes, which the page policy
    // refuses (style elements need the nonce); the player sets what it needs
    // through the style object, so only those reports are expected.
    assert.deepEqual(errors.filter((e) => !/Failed to load resource|^Applying inline style violates/.test(e)), [])
    await close()
  })

  it('passes one-item albums and books through, shows empty and failed collections', async () => {
    const { page, close } = await openApp('#/collection/little-star')
    // One track: replaced by the music page, which waits for a press (no auto).
    await untilHash(page, `#/music/little-star/${ids.firstEpisode['little-star']}`)
    assert.equal(await page.evaluate(() => history.state.back), null)

    await load(page, '#/collection/小兔子找朋友')
    await untilHash(page, `#/book/小兔子找朋友/${ids.firstEpisode['小兔子找朋友']}`)

    // A one-video book stays, and its start button reads "开始阅读".
    await load(page, `#/collection/${VIDEO_BOOK}`)
    await page.locator('.collection-tile[data-episode]').waitFor()
    await page.getByRole('button', { name: /开始阅读/ }).click()
    await untilHash(page, `#/play/${VIDEO_BOOK}/${ids.firstEpisode[VIDEO_BOOK]}`)

    // No episodes: the empty card, and the start button does nothing; no previous entry: back goes home.
    await load(page, '#/collection/coming-soon')
    await page.getByText('还没有内容哦').waitFor()
    assert.equal(await text(page, '.collection-header__pill'), '0 集')
    await page.getByRole('button', { name: /开始播放/ }).click()
    assert.equal(await hash(page), '#/collection/coming-soon')
    await page.getByRole('button', { name: '返回' }).click()
    await untilHash(page, '#/')

    // An unknown slug: the error card, and "再试一次" asks again.
    await load(page, '#/collection/no-such-planet')
    await page.getByRole('button', { name: '再试一次' }).waitFor()
    const message = await text(page, '.collection-empty__title')
    assert.ok(message.length > 0)
    const again = page.waitForRequest((r) => r.url().endsWith('/api/kids/collections/no-such-planet') && r.method() === 'GET')
    await page.getByRole('button', { name: '再试一次' }).click()
    await again
    await close()
  })

  it('shows started episodes in the recent rows', async () => {
    const { page, close } = await openApp('#/')
    await homeLoaded(page)
    assert.equal(await page.getByRole('region', { name: '最近播放' }).count(), 0)
    const videoIds = ids.episodes['bobo-bear']
    const oceanIds = ids.episodes['ocean-hls']
    const songIds = ids.episodes['bedtime-songs']
    await page.evaluate(
      async ({ videoIds, oceanIds, songIds }) => {
        const { pushPlayHistory } = await import('/__play-history.mjs')
        const push = (kind, slug, collectionTitle, episodeId, episodeTitle, position) =>
          pushPlayHistory(kind, { slug, collectionId: 1, episodeId, collectionTitle, episodeTitle, position })
        push('video', 'bobo-bear', '小熊波波的一天', videoIds[0], '起床啦', 30)
        push('video', 'ocean-hls', '海底世界', oceanIds[0], '小丑鱼')
        push('video', 'bobo-bear', '小熊波波的一天', videoIds[1], '去公园', 75)
        push('audio', 'bedtime-songs', '晚安儿歌', songIds[1], '玛丽有只小羊羔')
      },
      { videoIds, oceanIds, songIds },
    )
    await page.reload()
    await homeLoaded(page)
    const rows = page.getByRole('region', { name: '最近播放' })
    await rows.waitFor()
    const video = rows.locator('[data-kind="video"]')
    assert.match(await video.locator('.home-recent__head').innerText(), /继续看/)
    // One tile per collection, the latest first: a series keeps only its latest
    // episode and the time reached in it.
    assert.deepEqual(await video.locator('.home-recent__collection').allInnerTexts(), ['小熊波波的一天', '海底世界'])
    assert.deepEqual(await video.locator('.home-recent__episode').allInnerTexts(), ['去公园', '小丑鱼'])
    assert.deepEqual(await video.locator('.home-recent__position').allInnerTexts(), ['看到 1:15'])
    assert.match(await rows.locator('[data-kind="audio"] .home-recent__head').innerText(), /继续听/)

    await video.locator('.home-recent__tile').first().click()
    await untilHash(page, `#/play/bobo-bear/${videoIds[1]}?t=75`)
    await page.goBack()
    await homeLoaded(page)
    await page.locator('[data-kind="audio"] .home-recent__tile').click()
    await untilHash(page, `#/music/bedtime-songs/${songIds[1]}?auto=1`)
    await close()
  })

  it('settings menu: sound switch, parents centre, developer entries, and changing passcode', async () => {
    const { page, context, close } = await openApp('#/')
    await homeLoaded(page)
    const gear = page.getByRole('button', { name: '设置' })
    await gear.click()
    const menu = page.getByRole('menu')
    await menu.waitFor()
    const items = await menu.getByRole('menuitem').allInnerTexts()
    assert.deepEqual(
      items.map((t) => t.split('\n')[1]),
      ['按钮音效', '家长设置'],
      'outside the shell there is no update entry, and locked there are no developer entries',
    )

    const sound = menu.getByRole('menuitem', { name: /按钮音效/ })
    assert.match(await sound.innerText(), /🔊[\s\S]*已打开「啵啵」声/)
    await sound.click()
    assert.match(await sound.innerText(), /🔇[\s\S]*已静音/)
    assert.equal(await page.evaluate(() => localStorage.getItem('pavoli_sound')), 'off')
    await sound.click()
    assert.equal(await page.evaluate(() => localStorage.getItem('pavoli_sound')), 'on')
    assert.equal(await menu.count(), 1, 'the sound entry leaves the menu open')

    // The parents' entry closes the menu and asks the parents' gate; a child's
    // cancel leaves the home page as it was.
    await menu.getByRole('menuitem', { name: /家长设置/ }).click()
    assert.equal(await page.getByRole('menu').count(), 0)
    await page.locator('[data-gate-cancel]').click()
    assert.equal(await page.locator('.parents-gate').count(), 0)
    assert.equal(await hash(page), '#/')

    // A run of fast taps unlocks the developer entries and the live diagnostic line
    // (tapped inside the page, so a loaded machine cannot stretch the gaps).
    await page.evaluate(() => {
      const button = document.querySelector('[aria-label="设置"]')
      for (let i = 0; i < 8; i++) button.click()
    })
    if ((await page.getByRole('menu').count()) === 0) await gear.click()
    await page.getByRole('menuitem', { name: /电视模式/ }).waitFor()
    await page.getByRole('menuitem', { name: /调试信息浮层/ }).waitFor()
    assert.match(await text(page, '.home-menu__debug'), /^🛠 电视模式 /)
    // The dimmed backdrop closes it.
    await page.locator('.home-menu-backdrop').click({ position: { x: 5, y: 300 } })
    assert.equal(await page.getByRole('menu').count(), 0)

    // Through the gate to the parents' corner: its "家长中心" opens the service's
    // parents' page in a new tab, and "换一个口令" ends the session.
    await gear.click()
    await page.getByRole('menuitem', { name: /家长设置/ }).click()
    await page.evaluate(passParentsGate)
    await untilHash(page, '#/parents')
    const asked = context.waitForEvent('request', (r) => r.url() === service.origin + '/admin/parent/families')
    await page.locator('[data-parents-open]').click()
    assert.ok((await asked).isNavigationRequest())
    await page.locator('[data-parents-passcode]').click()
    await untilHash(page, '#/login')
    assert.equal(await page.evaluate(() => localStorage.getItem('pavoli_family_token')), null)
    await close()
  })
})
