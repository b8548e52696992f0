// Extra collections for the browsing tests, added to the demo family of a
// running family service next to its demo content: every episode media type,
// the duration labels, an album without tracks, a one-video book and a title
// that looks like markup.
import { execFile } from 'node:child_process'
import { readdirSync } from 'node:fs'
import { join } from 'node:path'
import { promisify } from 'node:util'

const run = promisify(execFile)

export const MARKUP_TITLE = '<img src=x onerror=alert(1)>'
export const MIXED = 'mixed-planet'
export const EMPTY_ALBUM = 'quiet-songs'
export const VIDEO_BOOK = 'video-book'

// Titles, media types and durations of the mixed collection's episodes, in order.
export const MIXED_EPISODES = [
  { title: '长长的故事', mediaType: 'video', duration: 3725, label: '1:02:05', route: 'play' },
  { title: '一首歌', mediaType: 'audio', duration: 65, label: '1:05', route: 'music' },
  { title: '<b>一本书</b>', mediaType: 'pdf', duration: 0.4, label: '', route: 'book' },
  { title: '一张画', mediaType: 'image', duration: null, label: '', route: 'play' },
  { title: '不知道', mediaType: 'unknown', duration: 0, label: '', route: 'play' },
]

const q = (text) => `'${String(text).replaceAll("'", "''")}'`

async function sqlite(dbFile, statements) {
  const { stdout } = await run('sqlite3', ['-batch', '-cmd', '.timeout 5000', dbFile, statements])
  return stdout.trim()
}

/** Adds the extra collections to the demo family; returns the family's collection and episode ids by slug. */
export async function addBrowseContent(dbFile) {
  const family = await sqlite(dbFile, "SELECT value FROM meta WHERE key = 'demo_family';")
  const media = '{media}/media/demo/'
  const episodes = MIXED_EPISODES.map(
    (e, i) =>
      `INSERT INTO episodes (collection_id, episode_number, title, media_type, cover_url, resource_url, duration, position)
       VALUES ((SELECT id FROM collections WHERE slug = ${q(MIXED)}), ${i + 1}, ${q(e.title)}, ${q(e.mediaType)}, '',
               ${q(media + 'bobo-bear/ep1.mp4')}, ${e.duration === null ? 'NULL' : e.duration}, ${i + 1});`,
  ).join('\n')
  await sqlite(
    dbFile,
    `BEGIN;
     INSERT INTO collections (family_id, slug, title, type, cover_url, age_min, age_max, position)
       VALUES (${family}, ${q(MIXED)}, ${q(MARKUP_TITLE)}, 'video', '', NULL, NULL, 100),
              (${family}, ${q(EMPTY_ALBUM)}, '安静的歌', 'music', '', 3, 3, 101),
              (${family}, ${q(VIDEO_BOOK)}, '会动的书', 'book', '', 6, 6, 102);
     ${episodes}
     INSERT INTO episodes (collection_id, episode_number, title, media_type, cover_url, resource_url, duration, position)
       VALUES ((SELECT id FROM collections WHERE slug = ${q(VIDEO_BOOK)}), 1, '动起来', 'video', '',
               ${q(media + 'bobo-bear/ep2.mp4')}, 12, 1);
     COMMIT;`,
  )
  const rows = await sqlite(
    dbFile,
    `SELECT c.slug || '=' || c.id || '=' || IFNULL(group_concat(e.id, ','), '')
       FROM collections c LEFT JOIN (SELECT * FROM episodes ORDER BY position) e ON e.collection_id = c.id
      WHERE c.family_id = ${family} GROUP BY c.id;`,
  )
  const content = { familyId: Number(family), collections: {}, episodes: {}, firstEpisode: {} }
  for (const line of rows.split('\n')) {
    const [slug, id, episodeIds] = line.split('=')
    content.collections[slug] = Number(id)
    content.episodes[slug] = episodeIds ? episodeIds.split(',').map(Number) : []
    content.firstEpisode[slug] = content.episodes[slug][0]
  }
  return content
}

/** The activity rows recorded for the demo family, oldest first: "action collectionId episodeId". */
export async function activityLog(dbFile) {
  const rows = await sqlite(
    dbFile,
    "SELECT action || ' ' || IFNULL(collection_id, '-') || ' ' || IFNULL(episode_id, '-') FROM activity ORDER BY id;",
  )
  return rows ? rows.split('\n') : []
}

/** The family service's SQLite file inside its data folder (not the nonce log beside it). */
export function databaseFile(dataDir) {
  const names = readdirSync(dataDir).filter((n) => /\.(db|sqlite3?)$/.test(n) && n !== 'nonces.db')
  if (names.length !== 1) throw new Error(`expected one database in ${dataDir}, found: ${names.join(', ')}`)
  return join(dataDir, names[0])
}

/** The id of the demo family's collection `slug`. */
export async function collectionIdOf(dbFile, slug) {
  return Number(await sqlite(dbFile, `SELECT id FROM collections WHERE slug = ${q(slug)};`))
}
