// The family service's records, as the service sends them. A missing field is
// treated as absent. These typedefs are shared by the pages and the player.

/**
 * The family's profile and eye-care settings.
 * @typedef {object} Family
 * @property {number} id                 family identifier; keys the daily usage count
 * @property {string} [nickname]         name used in greetings and spoken reminders
 * @property {number} [dailyPlayMinutes] daily watch allowance; 0 or absent = no limit
 * @property {*} [screenDistanceEnabled] distance guard on (truthy) or off
 * @property {number} [screenDistanceApp] minimum face distance in cm on phone-size devices; 0 or absent = default
 * @property {number} [screenDistancePad] the same for tablet-size devices
 * @property {number} [screenDistancePc]  the same for desktop devices
 * @property {number} [snapshotEnabled]   0 = no snapshots; anything else or absent = allowed
 * @property {number} [snapshotMaxPerEvent] snapshots per too-close event; absent or 0 = 2, limited to 1..3
 */

/**
 * One entry of the collection list.
 * @typedef {object} Collection
 * @property {number} id
 * @property {string} slug        address in routes and in the detail endpoint
 * @property {string} title
 * @property {string} type        "video", "music" or "book"
 * @property {string} [coverUrl]  a value beginning with "/" is a path on the family service
 * @property {number} [episodeCount]
 * @property {number} [ageMin]    absent = 3
 * @property {number} [ageMax]    absent = 6
 */

/**
 * One item of a collection.
 * @typedef {object} Episode
 * @property {number} id
 * @property {string} title
 * @property {number} [episodeNumber]
 * @property {'video'|'audio'|'pdf'|'image'|'unknown'} mediaType
 * @property {string} [coverUrl]
 * @property {string} resourceUrl  video file, HLS playlist (".m3u8"), audio file, PDF or picture
 * @property {number} [duration]   seconds
 */

/**
 * One collection with its items in playing order.
 * @typedef {object} CollectionDetail
 * @property {number} id
 * @property {string} title
 * @property {string} type
 * @property {string} [coverUrl]
 * @property {Episode[]} episodes
 */

/**
 * Authorization to upload one snapshot to the object storage.
 * @typedef {object} SnapshotTicket
 * @property {string} token      object-storage upload token
 * @property {string} key        object key under which the file is stored
 * @property {string} uploadUrl  object-storage upload address
 */

/**
 * What is reported after a snapshot upload.
 * @typedef {object} SnapshotReport
 * @property {string} key
 * @property {'remind'|'pause'} kind
 * @property {number} distanceCm
 * @property {'app'|'pad'|'pc'} deviceClass
 */

/** True when `family` is a usable `Family` record: an object whose `id` is a number. */
export function isFamily(family) {
  return family !== null && typeof family === 'object' && typeof family.id === 'number'
}
