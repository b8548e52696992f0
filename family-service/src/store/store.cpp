/*
 * Keeps families, tokens, content, activity, upload tickets, snapshots and device calibrations in
 * a SQLite database. Opening a store brings the schema up to date first and only then prepares the
 * statements, because they name tables and columns that the schema steps create. A typical method
 * borrows a prepared statement through db::Use, binds its numbered parameters and steps it; rows
 * then go through read functions that pick columns by position, so a SELECT and its reader have to
 * change together. Adding content also moves a counter, which is combined with SQLite's own change
 * signal into one content version.
 */
#include "store/store.h"

#include <array>

namespace fs {

namespace {

// Numbered, append-only schema steps; each runs with its version bump in one transaction.
constexpr const char* kMigrations[] = {
    R"SQL(
CREATE TABLE families (
  id INTEGER PRIMARY KEY,
  nickname TEXT NOT NULL DEFAULT '',
  passcode_hash TEXT NOT NULL UNIQUE,
  passcode_is_demo INTEGER NOT NULL DEFAULT 0,
  daily_play_minutes INTEGER NOT NULL DEFAULT 0,
  screen_distance_enabled INTEGER NOT NULL DEFAULT 1,
  screen_distance_app INTEGER NOT NULL DEFAULT 0,
  screen_distance_pad INTEGER NOT NULL DEFAULT 0,
  screen_distance_pc INTEGER NOT NULL DEFAULT 0,
  snapshot_enabled INTEGER NOT NULL DEFAULT 1,
  snapshot_max_per_event INTEGER NOT NULL DEFAULT 2
);
CREATE TABLE tokens (
  token_hash TEXT PRIMARY KEY,
  family_id INTEGER NOT NULL REFERENCES families(id) ON DELETE CASCADE,
  expires_at INTEGER NOT NULL
);
CREATE INDEX tokens_expiry ON tokens(expires_at);
CREATE TABLE collections (
  id INTEGER PRIMARY KEY,
  family_id INTEGER NOT NULL REFERENCES families(id) ON DELETE CASCADE,
  slug TEXT NOT NULL,
  title TEXT NOT NULL,
  type TEXT NOT NULL,
  cover_url TEXT NOT NULL DEFAULT '',
  age_min INTEGER,
  age_max INTEGER,
  position INTEGER NOT NULL DEFAULT 0,
  UNIQUE (family_id, slug)
);
CREATE TABLE episodes (
  id INTEGER PRIMARY KEY,
  collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  episode_number INTEGER NOT NULL,
  title TEXT NOT NULL,
  media_type TEXT NOT NULL,
  cover_url TEXT NOT NULL DEFAULT '',
  resource_url TEXT NOT NULL DEFAULT '',
  duration REAL,
  position INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX episodes_by_collection ON episodes(collection_id, position);
CREATE TABLE activity (
  id INTEGER PRIMARY KEY,
  family_id INTEGER NOT NULL REFERENCES families(id) ON DELETE CASCADE,
  action TEXT NOT NULL,
  collection_id INTEGER,
  episode_id INTEGER,
  client_type TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL
);
CREATE INDEX activity_by_time ON activity(at);
CREATE TABLE upload_tickets (
  id INTEGER PRIMARY KEY,
  family_id INTEGER NOT NULL REFERENCES families(id) ON DELETE CASCADE,
  object_key TEXT NOT NULL UNIQUE,
  token_hash TEXT NOT NULL UNIQUE,
  expires_at INTEGER NOT NULL,
  used_at INTEGER,
  stored_name TEXT NOT NULL
);
CREATE TABLE snapshots (
  id INTEGER PRIMARY KEY,
  family_id INTEGER NOT NULL REFERENCES families(id) ON DELETE CASCADE,
  object_key TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  distance_cm REAL NOT NULL,
  device_class TEXT NOT NULL,
  stored_name TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX snapshots_by_time ON snapshots(at);
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)SQL",
    // Collections a parent hides stay out of the kids' lists; episodes remember
    // the content hash of the file they were imported from.
    R"SQL(
ALTER TABLE collections ADD COLUMN hidden INTEGER NOT NULL DEFAULT 0;
ALTER TABLE episodes ADD COLUMN content_hash TEXT NOT NULL DEFAULT '';
CREATE INDEX episodes_by_hash ON episodes(collection_id, content_hash);
)SQL",
    // A book closed ("read") keeps the pages turned and the seconds it was open.
    R"SQL(
ALTER TABLE activity ADD COLUMN pages_turned INTEGER;
ALTER TABLE activity ADD COLUMN seconds INTEGER;
)SQL",
    // Pairing: the service's one pairing code and the devices paired with it
    // (their secrets sealed with the data folder's secret).
    R"SQL(
CREATE TABLE pairing_codes (
  id INTEGER PRIMARY KEY,
  sealed_code TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  tries_left INTEGER NOT NULL,
  used_at INTEGER
);
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  sealed_key TEXT NOT NULL,
  name TEXT NOT NULL,
  device_class TEXT NOT NULL,
  origin TEXT NOT NULL,
  paired_at INTEGER NOT NULL,
  last_seen INTEGER,
  revoked_at INTEGER
);
)SQL",
    R"SQL(
CREATE TABLE device_calibrations (
  family_id INTEGER NOT NULL REFERENCES families(id) ON DELETE CASCADE,
  device_id TEXT NOT NULL,
  device_class TEXT NOT NULL,
  calibrated INTEGER NOT NULL,
  calibrated_at TEXT NOT NULL,
  who TEXT NOT NULL,
  reported_at INTEGER NOT NULL,
  PRIMARY KEY (family_id, device_id)
);
)SQL",
    // Imported episodes remember what ordered them: the episode or track
    // number their name or tags gave, and the name they came with.
    R"SQL(
ALTER TABLE episodes ADD COLUMN sort_number INTEGER;
ALTER TABLE episodes ADD COLUMN sort_name TEXT NOT NULL DEFAULT '';
)SQL",
};

// readFamily reads these by index, from id at 0 to passcode_is_demo at 9, so a column added in the
// middle would shift those after it. passcode_hash is not in the list: queries match on it but
// never hand it back.
constexpr const char* kFamilyColumns =
    "id, nickname, daily_play_minutes, screen_distance_enabled, screen_distance_app, screen_distance_pad, "
    "screen_distance_pc, snapshot_enabled, snapshot_max_per_event, passcode_is_demo";

// Works only where collections has the alias c. The subquery counts episodes row by row, so an
// empty collection comes back with 0 and no GROUP BY is needed. readCollection takes that count
// from index 8.
constexpr const char* kCollectionColumns =
    "c.id, c.family_id, c.slug, c.title, c.type, c.cover_url, c.age_min, c.age_max, "
    "(SELECT COUNT(*) FROM episodes e WHERE e.collection_id = c.id)";

// The e. prefix is needed once episodeForFamily joins collections, since both tables have an id, a
// title and a cover_url. readEpisode relies on this order.
constexpr const char* kEpisodeColumns =
    "e.id, e.collection_id, e.episode_number, e.title, e.media_type, e.cover_url, e.resource_url, e.duration";

// Copies the pieces into one string, so the views have to stay valid only during the call.
std::string sql(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

} // namespace

// Holds the statements that are reused for the store's lifetime, so their SQL is parsed once and
// not on every call.
struct Store::Statements {
  // Needs the fully migrated schema: preparing a statement that names a missing table or column
  // fails, and with it the opening of the store.
  explicit Statements(const db::Database& d)
      : createFamily(d.prepare(
            "INSERT INTO families (nickname, passcode_hash, passcode_is_demo, daily_play_minutes, "
            "screen_distance_enabled, screen_distance_app, screen_distance_pad, screen_distance_pc, "
            "snapshot_enabled, snapshot_max_per_event) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)")),
        familyById(d.prepare(sql({"SELECT ", kFamilyColumns, " FROM families WHERE id = ?1"}))),
        familyByPasscode(d.prepare(sql({"SELECT ", kFamilyColumns, " FROM families WHERE passcode_hash = ?1"}))),
        families(d.prepare(sql({"SELECT ", kFamilyColumns, " FROM families ORDER BY id"}))),
        updateFamily(d.prepare(
            "UPDATE families SET nickname = ?2, daily_play_minutes = ?3, screen_distance_enabled = ?4, "
            "screen_distance_app = ?5, screen_distance_pad = ?6, screen_distance_pc = ?7, snapshot_enabled = ?8, "
            "snapshot_max_per_event = ?9 WHERE id = ?1")),
        passcodeInUse(d.prepare("SELECT 1 FROM families WHERE passcode_hash = ?1 AND id <> ?2")),
        setPasscode(d.prepare("UPDATE families SET passcode_hash = ?2, passcode_is_demo = ?3 WHERE id = ?1")),
        addToken(d.prepare("INSERT INTO tokens (token_hash, family_id, expires_at) VALUES (?1, ?2, ?3)")),
        familyForToken(d.prepare("SELECT family_id FROM tokens WHERE token_hash = ?1 AND expires_at > ?2")),
        forgetTokens(d.prepare("DELETE FROM tokens WHERE expires_at <= ?1")),
        addCollection(d.prepare(
            "INSERT INTO collections (family_id, slug, title, type, cover_url, age_min, age_max, position) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")),
        addEpisode(d.prepare(
            "INSERT INTO episodes (collection_id, episode_number, title, media_type, cover_url, resource_url, "
            "duration, position) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")),
        collections(d.prepare(sql({"SELECT ", kCollectionColumns,
                                   " FROM collections c WHERE c.family_id = ?1 AND c.hidden = 0 ORDER BY c.position, c.id"}))),
        collectionsOfType(d.prepare(sql({"SELECT ", kCollectionColumns,
                                         " FROM collections c WHERE c.family_id = ?1 AND c.type = ?2 AND c.hidden = 0 "
                                         "ORDER BY c.position, c.id"}))),
        collectionBySlug(d.prepare(
            sql({"SELECT ", kCollectionColumns, " FROM collections c WHERE c.family_id = ?1 AND c.slug = ?2 AND c.hidden = 0"}))),
        episodes(d.prepare(sql({"SELECT ", kEpisodeColumns,
                                " FROM episodes e WHERE e.collection_id = ?1 ORDER BY e.position, e.id"}))),
        episodeForFamily(d.prepare(sql({"SELECT ", kEpisodeColumns,
                                        " FROM episodes e JOIN collections c ON c.id = e.collection_id "
                                        "WHERE e.id = ?1 AND c.family_id = ?2 AND c.hidden = 0"}))),
        collectionBelongs(d.prepare("SELECT 1 FROM collections WHERE id = ?1 AND family_id = ?2")),
        addActivity(d.prepare("INSERT INTO activity (family_id, action, collection_id, episode_id, client_type, at, "
                              "pages_turned, seconds) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)")),
        recentActivity(d.prepare(
            "SELECT a.id, a.family_id, f.nickname, a.action, a.collection_id, a.episode_id, "
            "COALESCE(c.title, ''), COALESCE(e.title, ''), a.client_type, a.at, a.pages_turned, a.seconds FROM activity a "
            "JOIN families f ON f.id = a.family_id LEFT JOIN collections c ON c.id = a.collection_id "
            "LEFT JOIN episodes e ON e.id = a.episode_id ORDER BY a.at DESC, a.id DESC LIMIT ?1")),
        addTicket(d.prepare("INSERT INTO upload_tickets (family_id, object_key, token_hash, expires_at, stored_name) "
                            "VALUES (?1, ?2, ?3, ?4, ?5)")),
        ticketByToken(d.prepare("SELECT id, family_id, object_key, expires_at, used_at, stored_name "
                                "FROM upload_tickets WHERE token_hash = ?1")),
        ticketByKey(d.prepare("SELECT id, family_id, object_key, expires_at, used_at, stored_name "
                              "FROM upload_tickets WHERE family_id = ?1 AND object_key = ?2")),
        useTicket(d.prepare("UPDATE upload_tickets SET used_at = ?2 WHERE id = ?1 AND used_at IS NULL")),
        addSnapshot(d.prepare("INSERT OR IGNORE INTO snapshots (family_id, object_key, kind, distance_cm, "
                              "device_class, stored_name, at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)")),
        recentSnapshots(d.prepare("SELECT s.id, s.family_id, f.nickname, s.object_key, s.kind, s.distance_cm, "
                                  "s.device_class, s.stored_name, s.at FROM snapshots s "
                                  "JOIN families f ON f.id = s.family_id ORDER BY s.at DESC, s.id DESC LIMIT ?1")),
        snapshotById(d.prepare("SELECT s.id, s.family_id, f.nickname, s.object_key, s.kind, s.distance_cm, "
                               "s.device_class, s.stored_name, s.at FROM snapshots s "
                               "JOIN families f ON f.id = s.family_id WHERE s.id = ?1")),
        dataVersion(d.prepare("PRAGMA data_version")),
        getMeta(d.prepare("SELECT value FROM meta WHERE key = ?1")),
        setMeta(d.prepare("INSERT INTO meta (key, value) VALUES (?1, ?2) "
                          "ON CONFLICT(key) DO UPDATE SET value = excluded.value")) {}

  // Members are initialised in the order declared here, whatever the order of the list above. Each
  // initialiser uses only d, so none depends on another statement.
  db::Statement createFamily, familyById, familyByPasscode, families, updateFamily, passcodeInUse, setPasscode;
  db::Statement addToken, familyForToken, forgetTokens;
  // Four of these filter on hidden = 0: collections, collectionsOfType, collectionBySlug and
  // episodeForFamily. The other two reads, episodes and collectionBelongs, ignore the flag.
  db::Statement addCollection, addEpisode, collections, collectionsOfType, collectionBySlug, episodes,
      episodeForFamily, collectionBelongs;
  db::Statement addActivity, recentActivity;
  db::Statement addTicket, ticketByToken, ticketByKey, useTicket, addSnapshot, recentSnapshots, snapshotById;
  db::Statement dataVersion, getMeta, setMeta;
};

// The order matters: on a new, empty file the first SELECT could not be prepared before migrate()
// has created the tables. If migrate() throws, no statement is ever prepared.
Store::Store(const std::string& path) : db_(path) {
  migrate();
  st_ = std::make_unique<Statements>(db_);
}

// Defined here because destroying the statements needs the full definition of Statements.
Store::~Store() = default;

// Joins two signals because neither is enough alone: data_version does not move for commits made
// on this connection, and contentVersion_ knows only of those. data_version moves for any commit
// elsewhere, so a new value does not prove that content changed. It can be compared only with
// earlier values from the same connection.
std::int64_t Store::contentVersion() {
  // data_version changes when another connection (an import run) commits.
  db::Use q(st_->dataVersion);
  std::int64_t outside = q->next() ? q->int64(0) : 0;
  // The counter sits above the low 32 bits, so a step in either part gives a different number.
  // With contentVersion_ at 3 and data_version at 2 the result is 3 * 4294967296 + 2 =
  // 12884901890.
  return (contentVersion_ << 32) + outside;
}

// The database's user version is the number of steps already applied. A new file has 0 and runs
// them all; a current one skips the loop.
void Store::migrate() {
  int version = db_.userVersion();
  // A higher number means that steps unknown to this program have run, so its statements might not
  // fit the tables. The store refuses to open before anything is changed.
  if (version > static_cast<int>(std::size(kMigrations)))
    throw db::Error("the database was written by a newer version of the family service (schema " +
                    std::to_string(version) + ")");
  // kMigrations[v] leads from version v to v + 1. With six steps, a file at 4 runs entries 4 and 5
  // and ends at 6. It never returns to entries 0 to 3, so an edit to an old step would reach new
  // files only, and the schemas would drift apart.
  for (int v = version; v < static_cast<int>(std::size(kMigrations)); ++v) {
    // One transaction per step, so earlier steps stay committed if a later one fails. SQLite rolls
    // back schema changes and the user version together; if the tables were kept without the new
    // number, the next start would repeat a CREATE TABLE and fail.
    db::Transaction tx(db_);
    db_.exec(kMigrations[v]);
    db_.setUserVersion(v + 1);
    tx.commit();
  }
}

// Expects a statement that stands on a row, after next() returned true, with its columns in the
// order of kFamilyColumns.
Family Store::readFamily(db::Statement& s) {
  Family f;
  f.id = s.int64(0);
  f.settings.nickname = s.text(1);
  f.settings.dailyPlayMinutes = s.int64(2);
  f.settings.screenDistanceEnabled = s.int64(3) != 0;
  f.settings.screenDistanceApp = s.int64(4);
  f.settings.screenDistancePad = s.int64(5);
  f.settings.screenDistancePc = s.int64(6);
  f.settings.snapshotEnabled = s.int64(7);
  f.settings.snapshotMaxPerEvent = s.int64(8);
  f.passcodeIsDemo = s.int64(9) != 0;
  return f;
}

// Expects a row laid out as kCollectionColumns. The hidden flag is not among those columns, so the
// result does not tell whether the collection is hidden.
Collection Store::readCollection(db::Statement& s) {
  Collection c;
  c.id = s.int64(0);
  c.familyId = s.int64(1);
  c.slug = s.text(2);
  c.title = s.text(3);
  c.type = s.text(4);
  c.coverUrl = s.text(5);
  // Both age columns may be NULL, and an unset optional keeps "no limit stored" apart from an age
  // of 0.
  c.ageMin = s.optInt64(6);
  c.ageMax = s.optInt64(7);
  c.episodeCount = s.int64(8);
  return c;
}

Episode Store::readEpisode(db::Statement& s) {
  Episode e;
  e.id = s.int64(0);
  e.collectionId = s.int64(1);
  e.episodeNumber = s.int64(2);
  e.title = s.text(3);
  e.mediaType = s.text(4);
  e.coverUrl = s.text(5);
  e.resourceUrl = s.text(6);
  // An unknown duration stays unset and does not become 0 seconds.
  e.duration = s.optReal(7);
  return e;
}

// The two ticket queries each spell out their columns, so a change to one list has to be made in
// the other and here.
UploadTicket Store::readTicket(db::Statement& s) {
  UploadTicket t;
  t.id = s.int64(0);
  t.familyId = s.int64(1);
  t.key = s.text(2);
  t.expiresAt = s.int64(3);
  // NULL until useTicket() writes the time, so an unset value means the ticket is still unused.
  t.usedAt = s.optInt64(4);
  t.storedName = s.text(5);
  return t;
}

// Shared by recentSnapshots() and snapshotById(). The nickname at index 2 is not stored with the
// snapshot but joined from families, so it is the family's current one.
Snapshot Store::readSnapshot(db::Statement& s) {
  Snapshot n;
  n.id = s.int64(0);
  n.familyId = s.int64(1);
  n.familyNickname = s.text(2);
  n.key = s.text(3);
  n.kind = s.text(4);
  n.distanceCm = s.real(5);
  n.deviceClass = s.text(6);
  n.storedName = s.text(7);
  n.at = s.int64(8);
  return n;
}

// passcode_hash is UNIQUE, so the insert fails if another family already has this hash. Unlike
// setPasscode(), nothing checks for that beforehand.
std::int64_t Store::createFamily(const FamilySettings& s, const std::string& passcodeHash, bool passcodeIsDemo) {
  db::Use q(st_->createFamily);
  q->bind(1, s.nickname).bind(2, passcodeHash).bind(3, passcodeIsDemo ? 1 : 0).bind(4, s.dailyPlayMinutes);
  q->bind(5, s.screenDistanceEnabled ? 1 : 0).bind(6, s.screenDistanceApp).bind(7, s.screenDistancePad);
  q->bind(8, s.screenDistancePc).bind(9, s.snapshotEnabled).bind(10, s.snapshotMaxPerEvent);
  q->run();
  // The id column is SQLite's rowid, so the last inserted rowid is the new family's id. It has to
  // be read before anything else is inserted on this connection.
  return db_.lastInsertId();
}

std::optional<Family> Store::familyById(std::int64_t id) {
  db::Use q(st_->familyById);
  q->bind(1, id);
  if (!q->next()) return std::nullopt;
  return readFamily(*q);
}

// The hash is compared as it stands, so the caller must derive it the same way as when it was
// stored. The UNIQUE column allows at most one match.
std::optional<Family> Store::familyByPasscodeHash(const std::string& hash) {
  db::Use q(st_->familyByPasscode);
  q->bind(1, hash);
  if (!q->next()) return std::nullopt;
  return readFamily(*q);
}

std::vector<Family> Store::families() {
  db::Use q(st_->families);
  std::vector<Family> out;
  while (q->next()) out.push_back(readFamily(*q));
  return out;
}

// Overwrites every setting, so a caller that wants to change one must pass the current values of
// the others too. The passcode columns are left alone, and an unknown id changes no row. Here ?1
// is the id, so the numbering differs from createFamily().
void Store::updateFamilySettings(std::int64_t id, const FamilySettings& s) {
  db::Use q(st_->updateFamily);
  q->bind(1, id).bind(2, s.nickname).bind(3, s.dailyPlayMinutes).bind(4, s.screenDistanceEnabled ? 1 : 0);
  q->bind(5, s.screenDistanceApp).bind(6, s.screenDistancePad).bind(7, s.screenDistancePc);
  q->bind(8, s.snapshotEnabled).bind(9, s.snapshotMaxPerEvent);
  q->run();
}

// Returns false and changes nothing when another family holds the hash. The family's own row is
// left out of the search, so setting the same passcode again, perhaps only to change isDemo, still
// works.
bool Store::setPasscode(std::int64_t id, const std::string& hash, bool isDemo) {
  {
    // The block ends this borrow before the update takes its own statement. Without the check, a
    // hash in use would break the UNIQUE rule and surface as a database error instead of false.
    db::Use q(st_->passcodeInUse);
    q->bind(1, hash).bind(2, id);
    if (q->next()) return false;
  }
  db::Use q(st_->setPasscode);
  q->bind(1, id).bind(2, hash).bind(3, isDemo ? 1 : 0);
  q->run();
  return true;
}

// The hash is the primary key, so adding the same one twice fails and does not extend the first.
void Store::addToken(const std::string& tokenHash, std::int64_t familyId, std::int64_t expiresAtMs) {
  db::Use q(st_->addToken);
  q->bind(1, tokenHash).bind(2, familyId).bind(3, expiresAtMs);
  q->run();
}

// The expiry moment itself no longer counts: a token with expires_at 1000 is found at 999 but not
// at 1000. Expired and unknown tokens both give nullopt.
std::optional<std::int64_t> Store::familyForToken(const std::string& tokenHash, std::int64_t nowMs) {
  db::Use q(st_->familyForToken);
  q->bind(1, tokenHash).bind(2, nowMs);
  if (!q->next()) return std::nullopt;
  return q->int64(0);
}

// Uses <= where familyForToken() uses >, so the two never overlap: what is deleted here could no
// longer be found at nowMs anyway. Skipping this call lets the table grow but does not lengthen
// any token's life.
void Store::forgetExpiredTokens(std::int64_t nowMs) {
  db::Use q(st_->forgetTokens);
  q->bind(1, nowMs);
  q->run();
}

// The id and episodeCount in c are ignored: SQLite assigns the first and queries compute the
// second. A slug may occur once per family, so a repeat fails, while equal positions are allowed
// and are then ordered by id.
std::int64_t Store::addCollection(const Collection& c, std::int64_t position) {
  // Needed because data_version stays still for this connection's own writes. It moves before the
  // insert, so a failed insert changes the version too.
  ++contentVersion_;
  db::Use q(st_->addCollection);
  q->bind(1, c.familyId).bind(2, c.slug).bind(3, c.title).bind(4, c.type).bind(5, c.coverUrl);
  q->bind(6, c.ageMin).bind(7, c.ageMax).bind(8, position);
  q->run();
  return db_.lastInsertId();
}

// The list order comes from position, not from e.episodeNumber. content_hash, sort_number and
// sort_name are not written here and keep their defaults: '', NULL and ''.
std::int64_t Store::addEpisode(const Episode& e, std::int64_t position) {
  ++contentVersion_;
  db::Use q(st_->addEpisode);
  q->bind(1, e.collectionId).bind(2, e.episodeNumber).bind(3, e.title).bind(4, e.mediaType);
  q->bind(5, e.coverUrl).bind(6, e.resourceUrl).bind(7, e.duration).bind(8, position);
  q->run();
  return db_.lastInsertId();
}

// Hidden collections are left out with or without a type. A type that is present but empty still
// filters, matching only rows whose type is ''.
std::vector<Collection> Store::collections(std::int64_t familyId, const std::optional<std::string>& type) {
  db::Use q(type ? st_->collectionsOfType : st_->collections);
  q->bind(1, familyId);
  // Only the statement with the type filter has a ?2; binding it on the other would be out of
  // range.
  if (type) q->bind(2, *type);
  std::vector<Collection> out;
  while (q->next()) out.push_back(readCollection(*q));
  return out;
}

// A hidden collection gives nullopt just like a missing one, so the caller cannot tell them apart.
std::optional<Collection> Store::collectionBySlug(std::int64_t familyId, const std::string& slug) {
  db::Use q(st_->collectionBySlug);
  q->bind(1, familyId).bind(2, slug);
  if (!q->next()) return std::nullopt;
  return readCollection(*q);
}

// Checks neither the family nor the hidden flag, so the caller has to settle both before passing
// an id. An unknown id gives an empty list, the same as a collection without episodes.
std::vector<Episode> Store::episodes(std::int64_t collectionId) {
  db::Use q(st_->episodes);
  q->bind(1, collectionId);
  std::vector<Episode> out;
  while (q->next()) out.push_back(readEpisode(*q));
  return out;
}

// Gives nullopt when the episode does not exist, belongs to another family or sits in a hidden
// collection.
std::optional<Episode> Store::episodeForFamily(std::int64_t familyId, std::int64_t episodeId) {
  db::Use q(st_->episodeForFamily);
  // The SQL numbers the episode first, the reverse of the parameter order. Both are plain
  // integers, so the compiler would not notice a swap.
  q->bind(1, episodeId).bind(2, familyId);
  if (!q->next()) return std::nullopt;
  return readEpisode(*q);
}

// Looks at ownership alone, so it is also true for the family's hidden collections.
bool Store::collectionBelongsTo(std::int64_t collectionId, std::int64_t familyId) {
  db::Use q(st_->collectionBelongs);
  q->bind(1, collectionId).bind(2, familyId);
  return q->next();
}

// The collection and episode ids carry no foreign key, so an entry outlives the content it names
// and an id that matches nothing is accepted. The family id does reference families, and its
// entries are deleted with it.
void Store::addActivity(std::int64_t familyId, const std::string& action, std::optional<std::int64_t> collectionId,
                        std::optional<std::int64_t> episodeId, const std::string& clientType, std::int64_t atMs,
                        std::optional<std::int64_t> pagesTurned, std::optional<std::int64_t> seconds) {
  db::Use q(st_->addActivity);
  q->bind(1, familyId).bind(2, action).bind(3, collectionId).bind(4, episodeId).bind(5, clientType).bind(6, atMs);
  q->bind(7, pagesTurned).bind(8, seconds);
  q->run();
}

// Newest first over all families, with the id deciding between entries of the same millisecond.
// The titles come through LEFT JOINs, so an entry whose content was deleted, or that never had
// any, stays in the list with "" as its title. SQLite reads a negative limit as no limit.
std::vector<ActivityEntry> Store::recentActivity(int limit) {
  db::Use q(st_->recentActivity);
  q->bind(1, limit);
  std::vector<ActivityEntry> out;
  while (q->next()) {
    ActivityEntry a;
    a.id = q->int64(0);
    a.familyId = q->int64(1);
    a.familyNickname = q->text(2);
    a.action = q->text(3);
    a.collectionId = q->optInt64(4);
    a.episodeId = q->optInt64(5);
    a.collectionTitle = q->text(6);
    a.episodeTitle = q->text(7);
    a.clientType = q->text(8);
    a.at = q->int64(9);
    // Unset for entries written before these columns were added, and for those stored without a
    // value.
    a.pagesTurned = q->optInt64(10);
    a.seconds = q->optInt64(11);
    out.push_back(std::move(a));
  }
  return out;
}

// used_at is left NULL, which marks the ticket as unused. The key and the token hash are each
// UNIQUE over all families, so a repeat of either fails.
void Store::addTicket(std::int64_t familyId, const std::string& key, const std::string& tokenHash,
                      std::int64_t expiresAtMs, const std::string& storedName) {
  db::Use q(st_->addTicket);
  q->bind(1, familyId).bind(2, key).bind(3, tokenHash).bind(4, expiresAtMs).bind(5, storedName);
  q->run();
}

// Finds expired and used tickets as well; the caller has to judge expiresAt and usedAt itself.
std::optional<UploadTicket> Store::ticketByTokenHash(const std::string& tokenHash) {
  db::Use q(st_->ticketByToken);
  q->bind(1, tokenHash);
  if (!q->next()) return std::nullopt;
  return readTicket(*q);
}

// The key alone is already unique; the family in the condition makes another family's key come
// back as nullopt. Expired and used tickets are found here too.
std::optional<UploadTicket> Store::ticketByKey(std::int64_t familyId, const std::string& key) {
  db::Use q(st_->ticketByKey);
  q->bind(1, familyId).bind(2, key);
  if (!q->next()) return std::nullopt;
  return readTicket(*q);
}

// Claims a ticket in a single UPDATE, so two requests cannot both win: the first sets used_at and
// gets true, the second finds it no longer NULL, changes 0 rows and gets false. An unknown id
// gives false as well. Expiry is not part of the condition, so it has to be checked separately.
bool Store::useTicket(std::int64_t ticketId, std::int64_t nowMs) {
  db::Use q(st_->useTicket);
  q->bind(1, ticketId).bind(2, nowMs);
  q->run();
  // Reports on the latest write of the connection, so no other write may come between run() and
  // this.
  return db_.changes() == 1;
}

// A second snapshot with the same key is skipped and the first row stays as it was, so a repeated
// report gives false and not an error. The nickname in s is not stored.
bool Store::addSnapshot(const Snapshot& s) {
  db::Use q(st_->addSnapshot);
  q->bind(1, s.familyId).bind(2, s.key).bind(3, s.kind).bind(4, s.distanceCm).bind(5, s.deviceClass);
  q->bind(6, s.storedName).bind(7, s.at);
  q->run();
  return db_.changes() == 1;
}

// Keeps one row per family and device: a new report replaces the old one whole, even if its
// reportedAt is earlier. The same device under two families has two rows. The statement is
// prepared on each call and not held in Statements.
void Store::setDeviceCalibration(const DeviceCalibration& c) {
  auto q = db_.prepare(
      "INSERT INTO device_calibrations (family_id, device_id, device_class, calibrated, calibrated_at, who, reported_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(family_id, device_id) DO UPDATE SET "
      "device_class = excluded.device_class, calibrated = excluded.calibrated, calibrated_at = excluded.calibrated_at, "
      "who = excluded.who, reported_at = excluded.reported_at");
  q.bind(1, c.familyId).bind(2, c.deviceId).bind(3, c.deviceClass).bind(4, c.calibrated ? 1 : 0);
  q.bind(5, c.calibratedAt).bind(6, c.who).bind(7, c.reportedAt);
  q.run();
}

// Groups the rows by family, with the latest report first in each and the device id settling ties.
std::vector<DeviceCalibration> Store::deviceCalibrations() {
  auto q = db_.prepare(
      "SELECT d.family_id, f.nickname, d.device_id, d.device_class, d.calibrated, d.calibrated_at, d.who, d.reported_at "
      "FROM device_calibrations d JOIN families f ON f.id = d.family_id ORDER BY d.family_id, d.reported_at DESC, d.device_id");
  std::vector<DeviceCalibration> out;
  while (q.next()) {
    DeviceCalibration c;
    c.familyId = q.int64(0);
    c.familyNickname = q.text(1);
    c.deviceId = q.text(2);
    c.deviceClass = q.text(3);
    c.calibrated = q.int64(4) != 0;
    c.calibratedAt = q.text(5);
    c.who = q.text(6);
    c.reportedAt = q.int64(7);
    out.push_back(std::move(c));
  }
  return out;
}

// Covers all families, newest first, with the same tie and limit rules as recentActivity().
std::vector<Snapshot> Store::recentSnapshots(int limit) {
  db::Use q(st_->recentSnapshots);
  q->bind(1, limit);
  std::vector<Snapshot> out;
  while (q->next()) out.push_back(readSnapshot(*q));
  return out;
}

// Not tied to a family; a caller serving only one has to compare familyId in the result.
std::optional<Snapshot> Store::snapshotById(std::int64_t id) {
  db::Use q(st_->snapshotById);
  q->bind(1, id);
  if (!q->next()) return std::nullopt;
  return readSnapshot(*q);
}

// nullopt means the key was never set, which differs from a stored empty value.
std::optional<std::string> Store::meta(const std::string& key) {
  db::Use q(st_->getMeta);
  q->bind(1, key);
  if (!q->next()) return std::nullopt;
  return q->text(0);
}

// Inserts or overwrites in one statement, resting on key being the primary key, so callers need
// not check whether it exists.
void Store::setMeta(const std::string& key, const std::string& value) {
  db::Use q(st_->setMeta);
  q->bind(1, key).bind(2, value);
  q->run();
}

} // namespace fs
