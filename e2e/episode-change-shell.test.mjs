// Episode changes inside the real shell on a busy machine: ten changes, by a
// click in the episode list and by the automatic advance at an episode's end,
// while one busy process per core (started and ended here) competes for the
// processor. After every change the player's loading layer must go and its
// total time must be known.
import assert from 'node:assert/strict'
import { spawn } from 'node:child_process'
import { mkdirSync } from 'node:fs'
import { availableParallelism } from 'node:os'
import { dirname, join } from 'node:path'
import { after, before, describe, it } from 'node:test'
import { makeVideo } from './lib/media-fixture.mjs'
import { addCollection, clickReal, collectionIds, signedInStorage, skipShell, startPlayerShell } from './lib/player-fixture.mjs'
import { PAGE_ORIGIN } from './lib/shell.mjs'

const SLUG = 'short-steps'
const EPISODES = 6
const SECONDS = 8
// The player's own start timeout: a start not shown by then would have failed.
const SHOWN_WITHIN_MS = 15000

// Six short episodes of our own, made with ffmpeg into the service's media folder.
async function addShortEpisodes(dbFile) {
  const dir = join(dirname(dbFile), 'media', SLUG)
  mkdirSync(dir, { recursive: true })
  const items = []
  for (let i = 1; i <= EPISODES; i++) {
    await makeVideo(join(dir, `ep${i}.mp4`), { seconds: SECONDS, size: '320x240' })
    items.push({ title: `第${i}步`, mediaType: 'video', url: `{media}/media/${SLUG}/ep${i}.mp4`, duration: SECONDS })
  }
  await addCollection(dbFile, { slug: SLUG, title: '一步一步', type: 'video', items })
  return collectionIds(dbFile, `c.slug = '${SLUG}'`)
}

// One busy process per core until stopped.
function startLoad() {
  const children = []
  for (let i = 0; i < availableParallelism(); i++) {
    children.push(spawn(process.execPath, ['-e', 'for (;;) {}'], { stdio: 'ignore' }))
  }
  return () => {
    for (const child of children) child.kill('SIGKILL')
  }
}

// Where the player is: the route's episode, the state, the loading layers
// (the page's own and the player library's dimmed start layer), the total
// shown by the player's controls, and the media's own time and duration.
const PROBE = () => {
  const v = document.querySelector('.video-player video')
  return {
    id: Number(location.hash.split('/').pop()),
    state: document.querySelector('.video-player')?.dataset.state ?? null,
    waiting: !!document.querySelector('.video-player__waiting'),
    dimmed: !!document.querySelector('.video-player .xgplayer-is-enter'),
    total: document.querySelector('.video-player .xgplayer-time .time-duration')?.textContent ?? null,
    time: v ? v.currentTime : -1,
    duration: v ? v.duration : -1,
  }
}

describe('episode changes inside the shell under load', { skip: skipShell }, () => {
  let fx, shell, episodes, stopLoad

  before(async () => {
    fx = await startPlayerShell({ prepare: addShortEpisodes })
    shell = fx.shell
    episodes = fx.ids[SLUG].episodes
    const storage = await signedInStorage(fx.service)
    await shell.eval('for (const [k, v] of Object.entries(arguments[0])) localStorage.setItem(k, v)', storage)
  })

  after(async () => {
    stopLoad?.()
    await fx?.close()
  })

  const probe = () => shell.eval(`return (${PROBE})()`)

  // The episode at `index` plays with its loading layer gone and its total shown.
  async function untilShown(index, step) {
    const want = episodes[index]
    try {
      await shell.waitFor(
        `const p = (${PROBE})()
         return p.id === arguments[0] && p.state === 'started' && !p.waiting && !p.dimmed && !!p.total && p.total !== '00:00'`,
        { args: [want], timeoutMs: SHOWN_WITHIN_MS },
      )
    } catch (e) {
      e.message = `change ${step} to episode ${index + 1}: ${JSON.stringify(await probe().catch(() => null))}\n${e.message}`
      throw e
    }
  }

  it('shows every new episode started, with its total, ten times both ways', async () => {
    // Episode positions in turn; "auto" waits for the end of the one playing.
    const steps = [
      ['auto', 1],
      ['click', 2],
      ['auto', 3],
      ['click', 0],
      ['auto', 1],
      ['click', 3],
      ['auto', 4],
      ['click', 1],
      ['auto', 2],
      ['click', 4],
    ]
    stopLoad = startLoad()
    // The child taps the first episode (the web view lets media play with sound after a real click).
    await shell.navigate(`${PAGE_ORIGIN}/index.html#/collection/${SLUG}`)
    await shell.waitFor(`return !!document.querySelector('.collection-tile[data-episode="${episodes[0]}"]')`)
    await clickReal(shell, `.collection-tile[data-episode="${episodes[0]}"]`)
    await untilShown(0, 0)
    for (const [i, [how, index]] of steps.entries()) {
      if (how === 'click') await clickReal(shell, `.video-list__row[data-episode="${episodes[index]}"]`)
      else await shell.waitFor(`return location.hash.endsWith('/${episodes[index]}')`, { timeoutMs: SECONDS * 1000 + SHOWN_WITHIN_MS })
      await untilShown(index, i + 1)
    }
    assert.equal((await probe()).id, episodes[4])
  })
})
