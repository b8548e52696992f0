// Shared set-up for the player pages' end-to-end tests (video, music, play
// session): the real family service with its demo family, the built page
// served under the shell-like policy, Chromium allowed to autoplay, the
// signed-in session, and the queries and inserts on the service's records.
//
//   import { skipBrowser, skipShell, startPlayerSite, ... } from './lib/player-fixture.mjs'
//
//   skipBrowser, skipShell             -> false, or why the browser / shell tests cannot run
//   startPlayerSite({prepare, browserArgs})
//                                      -> { service, db, ids, site, browser, token, family, storage, close() }
//                                         browserArgs: more Chromium flags (a fake camera, say)
//   startPlayerShell({prepare})        -> { service, db, ids, shell, close() }
//                                         prepare(db) runs once the service is up; what it returns is `ids`
//   signedInStorage(service)           -> the local storage entries a sign-in leaves
//   pageErrors(errors)                 -> errors without the refused inline style attributes
//   sqlite(dbFile, statements)         -> trimmed stdout of sqlite3
//   addCollection(dbFile, {slug, title, type, items: [{title, mediaType, url, duration}]})
//   collectionIds(dbFile, where, key)  -> { slug: { id, [key]: [episode ids in order] } }
//   clickReal(shell, selector)         -> a click as the user makes it, in the shell's web view
//   activityReports(db, count)         -> the play / switch_episode / complete rows once there are count
import { execFile } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'
import { builtPageDir, launchBrowser, serveDir } from './browser.mjs'
import { startFamilyService } from './family-service.mjs'
import { launchShell, pollUntil } from './shell.mjs'
import { activityLog, databaseFile } from '../browse-fixture.mjs'

const run = promisify(execFile)
const buildDir = process.env.PAVOLI_BUILD_DIR
export const pageDir = builtPageDir()
const hasService = !!buildDir && existsSync(join(buildDir, 'family-service'))
export const skipBrowser = pageDir && hasService ? false : 'needs PAVOLI_BUILD_DIR with the page and family-service'
const missingShell = [
  !hasService && 'family-service',
  buildDir && !existsSync(join(buildDir, 'pavoli-kids-test')) && 'pavoli-kids-test',
  !process.env.DISPLAY && 'a display (run under xvfb-run)',
].filter(Boolean)
export const skipShell = missingShell.length ? 'needs ' + missingShell.join(', ') : false

// The player library builds parts of its skin with inline style attributes
// (the progress bars, the volume level, the poster), which the page policy
// refuses while its style source list carries a nonce; playback works without
// them (the poster is set again through the element's style object).
export const pageErrors = (errors) => errors.filter((e) => !/^Applying inline style violates/.test(e))

export async function sqlite(dbFile, statements) {
  const { stdout } = await run('sqlite3', ['-batch', '-cmd', '.timeout 5000', dbFile, statements])
  return stdout.trim()
}

// A collection of the demo family's own, with its episodes in the given order.
export async function addCollection(dbFile, { slug, title, type, items }) {
  const family = await sqlite(dbFile, "SELECT value FROM meta WHERE key = 'demo_family';")
  const episodes = items.map(
    (e, i) =>
      `INSERT INTO episodes (collection_id, episode_number, title, media_type, cover_url, resource_url, duration, position)
     VALUES ((SELECT id FROM collections WHERE slug = '${slug}'), ${i + 1}, '${e.title}', '${e.mediaType}', '', '${e.url}', ${e.duration}, ${i + 1});`,
  )
  await sqlite(
    dbFile,
    `BEGIN;
     INSERT INTO collections (family_id, slug, title, type, cover_url, age_min, age_max, position)
       VALUES (${family}, '${slug}', '${title}', '${type}', '', NULL, NULL, 100);
     ${episodes.join('\n     ')}
     COMMIT;`,
  )
}

// Collection id and episode ids (in order) of the collections `where` picks
// (a condition on `c`, the collections table).
export async function collectionIds(dbFile, where, key = 'episodes') {
  const rows = await sqlite(
    dbFile,
    `SELECT c.slug || '=' || c.id || '=' || group_concat(e.id, ',')
       FROM collections c JOIN (SELECT * FROM episodes ORDER BY position) e ON e.collection_id = c.id
      WHERE ${where} GROUP BY c.id;`,
  )
  const ids = {}
  for (const line of rows.split('\n')) {
    const [slug, id, episodes] = line.split('=')
    ids[slug] = { id: Number(id), [key]: episodes.split(',').map(Number) }
  }
  return ids
}

// The `where` for all of the demo family's collections.
export const demoFamily = "c.family_id = (SELECT CAST(value AS INTEGER) FROM meta WHERE key = 'demo_family')"

// The session that a sign-in leaves in local storage.
export function storageFor({ token, family }) {
  return {
    pavoli_family_token: token,
    pavoli_family_nickname: family.nickname ?? '',
    pavoli_family_settings: JSON.stringify(family),
  }
}

// A device calibrated so that eyes 30 px apart on the guard's 320-px canvas
// are about 67 cm away (the box, 2.5 times that, too). Uncalibrated, the guard
// errs short: the same face reads about 25 cm.
export const CALIBRATED_DEVICE = Object.freeze({
  'pavoli.distanceCalibration': JSON.stringify({
    version: 1, eyeK: 2000, boxK: 5000, who: 'child', distanceCm: 50, at: '2026-12-18T10:00:00.000Z', deviceClass: 'pc', readings: 10,
  }),
})

export async function signedInStorage(service) {
  return storageFor(await service.login())
}

// The service, the page served with its media allowed, and Chromium with
// autoplay (pages opened straight on the player have had no tap yet).
export async function startPlayerSite({ prepare, browserArgs = [] } = {}) {
  const fx = {}
  fx.close = async () => {
    await fx.browser?.close()
    await fx.site?.close()
    await fx.service?.stop()
  }
  try {
    fx.service = await startFamilyService()
    fx.db = databaseFile(fx.service.dataDir)
    fx.ids = await prepare?.(fx.db)
    fx.site = await serveDir(pageDir, { policy: 'shell' })
    fx.browser = await launchBrowser({ args: ['--autoplay-policy=no-user-gesture-required', ...browserArgs] })
    ;({ token: fx.token, family: fx.family } = await fx.service.login())
    fx.storage = storageFor(fx)
  } catch (e) {
    await fx.close()
    throw e
  }
  return fx
}

export async function startPlayerShell({ prepare } = {}) {
  const fx = {}
  fx.close = async () => {
    await fx.shell?.close()
    await fx.service?.stop()
  }
  try {
    fx.service = await startFamilyService()
    fx.db = databaseFile(fx.service.dataDir)
    fx.ids = await prepare?.(fx.db)
    fx.shell = await launchShell()
  } catch (e) {
    await fx.close()
    throw e
  }
  return fx
}

// A click as the user makes it (the web view lets media play with sound after one).
// A page that renders its list again between the find and the click leaves
// the found node stale; the click then goes to the node that replaced it.
export async function clickReal(shell, selector) {
  for (let attempt = 1; ; attempt++) {
    const found = await shell.request('POST', '/element', { using: 'css selector', value: selector })
    try {
      await shell.request('POST', `/element/${Object.values(found)[0]}/click`, {})
      return
    } catch (e) {
      if (attempt >= 3 || !/stale element/.test(e.message)) throw e
    }
  }
}

export function activityReports(db, count) {
  return pollUntil(
    async () => {
      const rows = (await activityLog(db)).filter((r) => /^(play|switch_episode|complete) /.test(r))
      return rows.length >= count && rows
    },
    { what: 'the activity reports' },
  )
}
