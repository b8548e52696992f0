/*
 * Reads and edits a family's collections and episodes, and reads its activity and snapshots,
 * through statements prepared once per Library. Methods that change collections or episodes store
 * the change and then call the store's touchContent(); renumber leaves that to its callers. Order
 * is held in position columns, with the id deciding between equal positions, and moving swaps a
 * row with its neighbour. Deleting returns the stored URLs or name of what went, and
 * foldersFreedBy works out from such URLs which library folders have no use left.
 */
#include "store/library.h"

#include "app/glib_extra.h"
#include "media/import_rules.h"

#include <map>

namespace fs {

namespace {

// readCollection reads these by position: the episode count is column 8, hidden 9 and position 10.
// The c. prefix means that each query using the list must alias collections as c.
constexpr const char* kColumns =
    "c.id, c.family_id, c.slug, c.title, c.type, c.cover_url, c.age_min, c.age_max, "
    "(SELECT COUNT(*) FROM episodes e WHERE e.collection_id = c.id), c.hidden, c.position";

// Joins SQL pieces so that the collection queries can share kColumns; it does no quoting, so
// values belong in placeholders.
std::string q(std::initializer_list<std::string_view> parts) {
  std::string out;
  for (auto p : parts) out += p;
  return out;
}

// The column order is that of the `episode` statement; a NULL duration stays an empty optional
// rather than becoming 0.
Episode readEpisode(db::Statement& s) {
  Episode e;
  e.id = s.int64(0);
  e.collectionId = s.int64(1);
  e.episodeNumber = s.int64(2);
  e.title = s.text(3);
  e.mediaType = s.text(4);
  e.coverUrl = s.text(5);
  e.resourceUrl = s.text(6);
  e.duration = s.optReal(7);
  return e;
}

} // namespace

// Takes the path part right after the library prefix, so the prefix followed by "3f-a2/x.mp3"
// gives "3f-a2". Only 1 to 64 hex digits and dashes count as a folder; another prefix or a name
// such as ".." gives nullopt.
std::optional<std::string> libraryFolderOf(const std::string& storedUrl) {
  std::string_view prefix = kLibraryUrlPrefix;
  if (storedUrl.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  std::string rest = storedUrl.substr(prefix.size());
  auto slash = rest.find('/');
  // Without a slash the position is npos, and the whole rest is taken as the folder.
  std::string folder = rest.substr(0, slash);
  if (folder.empty() || folder.size() > 64) return std::nullopt;
  for (char c : folder)
    if (!g_ascii_isxdigit(c) && c != '-') return std::nullopt;
  return folder;
}

struct Library::Statements {
  // The two neighbour queries take the sign of the step as ?4: below zero they pick the largest
  // (position, id) before the given row, otherwise the smallest after it. Comparing the id as well
  // lets rows with equal positions still be told apart. `referenced` removes duplicates with
  // UNION, while `referencedAll` keeps them with UNION ALL because its result is counted. The LEFT
  // JOINs of `playEvents` keep activity whose collection or episode no longer exists.
  explicit Statements(const db::Database& d)
      : collections(d.prepare(q({"SELECT ", kColumns, " FROM collections c WHERE c.family_id = ?1 "
                                                      "ORDER BY c.position, c.id"}))),
        collection(d.prepare(q({"SELECT ", kColumns, " FROM collections c WHERE c.id = ?1"}))),
        byTitle(d.prepare(q({"SELECT ", kColumns, " FROM collections c WHERE c.family_id = ?1 AND c.title = ?2 "
                                                  "ORDER BY c.id LIMIT 1"}))),
        episode(d.prepare("SELECT e.id, e.collection_id, e.episode_number, e.title, e.media_type, e.cover_url, "
                          "e.resource_url, e.duration FROM episodes e WHERE e.id = ?1")),
        slugs(d.prepare("SELECT slug FROM collections WHERE family_id = ?1")),
        create(d.prepare("INSERT INTO collections (family_id, slug, title, type, cover_url, age_min, age_max, position) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                         "(SELECT COALESCE(MAX(position), 0) + 1 FROM collections WHERE family_id = ?1))")),
        hasContent(d.prepare("SELECT 1 FROM episodes WHERE collection_id = ?1 AND content_hash = ?2 AND ?2 <> ''")),
        append(d.prepare("INSERT INTO episodes (collection_id, episode_number, title, media_type, cover_url, "
                         "resource_url, duration, position, content_hash, sort_number, sort_name) VALUES (?1, "
                         "(SELECT COUNT(*) + 1 FROM episodes WHERE collection_id = ?1), ?2, ?3, ?4, ?5, ?6, "
                         "(SELECT COALESCE(MAX(position), 0) + 1 FROM episodes WHERE collection_id = ?1), ?7, ?8, ?9)")),
        episodeKeys(d.prepare("SELECT id, sort_number, CASE WHEN sort_name = '' THEN title ELSE sort_name END "
                              "FROM episodes WHERE collection_id = ?1 ORDER BY position, id")),
        renameCollection(d.prepare("UPDATE collections SET title = ?2 WHERE id = ?1")),
        setAges(d.prepare("UPDATE collections SET age_min = ?2, age_max = ?3 WHERE id = ?1")),
        setCover(d.prepare("UPDATE collections SET cover_url = ?2 WHERE id = ?1")),
        setHidden(d.prepare("UPDATE collections SET hidden = ?2 WHERE id = ?1")),
        neighbourCollection(d.prepare(
            "SELECT id, position FROM collections WHERE family_id = ?1 AND "
            "(CASE WHEN ?4 < 0 THEN (position < ?2 OR (position = ?2 AND id < ?3)) "
            "ELSE (position > ?2 OR (position = ?2 AND id > ?3)) END) "
            "ORDER BY CASE WHEN ?4 < 0 THEN -position ELSE position END, CASE WHEN ?4 < 0 THEN -id ELSE id END "
            "LIMIT 1")),
        setCollectionPosition(d.prepare("UPDATE collections SET position = ?2 WHERE id = ?1")),
        filesOfCollection(d.prepare("SELECT cover_url FROM collections WHERE id = ?1 UNION ALL "
                                    "SELECT cover_url FROM episodes WHERE collection_id = ?1 UNION ALL "
                                    "SELECT resource_url FROM episodes WHERE collection_id = ?1")),
        deleteCollection(d.prepare("DELETE FROM collections WHERE id = ?1")),
        renameEpisode(d.prepare("UPDATE episodes SET title = ?2 WHERE id = ?1")),
        episodePosition(d.prepare("SELECT collection_id, position FROM episodes WHERE id = ?1")),
        neighbourEpisode(d.prepare(
            "SELECT id, position FROM episodes WHERE collection_id = ?1 AND "
            "(CASE WHEN ?4 < 0 THEN (position < ?2 OR (position = ?2 AND id < ?3)) "
            "ELSE (position > ?2 OR (position = ?2 AND id > ?3)) END) "
            "ORDER BY CASE WHEN ?4 < 0 THEN -position ELSE position END, CASE WHEN ?4 < 0 THEN -id ELSE id END "
            "LIMIT 1")),
        setEpisodePosition(d.prepare("UPDATE episodes SET position = ?2 WHERE id = ?1")),
        episodeOrder(d.prepare("SELECT id FROM episodes WHERE collection_id = ?1 ORDER BY position, id")),
        setEpisodeNumber(d.prepare("UPDATE episodes SET episode_number = ?2, position = ?2 WHERE id = ?1")),
        deleteEpisode(d.prepare("DELETE FROM episodes WHERE id = ?1")),
        referenced(d.prepare("SELECT cover_url FROM collections UNION SELECT cover_url FROM episodes "
                             "UNION SELECT resource_url FROM episodes")),
        referencedAll(d.prepare("SELECT cover_url FROM collections UNION ALL SELECT cover_url FROM episodes "
                                "UNION ALL SELECT resource_url FROM episodes")),
        playEvents(d.prepare("SELECT a.at, a.action, a.collection_id, COALESCE(c.title, ''), e.duration, "
                             "a.episode_id, COALESCE(c.type, ''), COALESCE(a.pages_turned, 0), COALESCE(a.seconds, 0) "
                             "FROM activity a LEFT JOIN collections c ON c.id = a.collection_id "
                             "LEFT JOIN episodes e ON e.id = a.episode_id "
                             "WHERE a.family_id = ?1 AND a.at >= ?2 ORDER BY a.at, a.id")),
        snapshots(d.prepare("SELECT s.id, s.family_id, f.nickname, s.object_key, s.kind, s.distance_cm, "
                            "s.device_class, s.stored_name, s.at FROM snapshots s JOIN families f ON f.id = s.family_id "
                            "WHERE s.family_id = ?1 AND s.at >= ?2 ORDER BY s.at DESC, s.id DESC")),
        snapshotName(d.prepare("SELECT stored_name FROM snapshots WHERE id = ?1")),
        deleteSnapshot(d.prepare("DELETE FROM snapshots WHERE id = ?1")) {}

  // A member added here also needs an initializer above: Statement has a default constructor, so a
  // forgotten one compiles but holds no SQL.
  db::Statement collections, collection, byTitle, episode, slugs, create, hasContent, append, episodeKeys;
  db::Statement renameCollection, setAges, setCover, setHidden, neighbourCollection, setCollectionPosition,
      filesOfCollection, deleteCollection;
  db::Statement renameEpisode, episodePosition, neighbourEpisode, setEpisodePosition, episodeOrder, setEpisodeNumber,
      deleteEpisode;
  db::Statement referenced, referencedAll, playEvents, snapshots, snapshotName, deleteSnapshot;
};

// The statements live on the store's connection, so the store must outlive this object.
Library::Library(Store& store) : store_(store), st_(std::make_unique<Statements>(store.database())) {}
Library::~Library() = default;

LibraryCollection Library::readCollection(db::Statement& s) {
  LibraryCollection l;
  l.c.id = s.int64(0);
  l.c.familyId = s.int64(1);
  l.c.slug = s.text(2);
  l.c.title = s.text(3);
  l.c.type = s.text(4);
  l.c.coverUrl = s.text(5);
  l.c.ageMin = s.optInt64(6);
  l.c.ageMax = s.optInt64(7);
  l.c.episodeCount = s.int64(8);
  l.hidden = s.int64(9) != 0;
  l.position = s.int64(10);
  return l;
}

// Hidden collections are included, with `hidden` set; leaving them out is up to the caller.
std::vector<LibraryCollection> Library::collections(std::int64_t familyId) {
  db::Use s(st_->collections);
  s->bind(1, familyId);
  std::vector<LibraryCollection> out;
  while (s->next()) out.push_back(readCollection(*s));
  return out;
}

std::optional<LibraryCollection> Library::collection(std::int64_t id) {
  db::Use s(st_->collection);
  s->bind(1, id);
  if (!s->next()) return std::nullopt;
  return readCollection(*s);
}

// When several collections of the family share the title, the one with the lowest id is returned.
std::optional<LibraryCollection> Library::collectionByTitle(std::int64_t familyId, const std::string& title) {
  db::Use s(st_->byTitle);
  s->bind(1, familyId).bind(2, title);
  if (!s->next()) return std::nullopt;
  return readCollection(*s);
}

std::optional<Episode> Library::episode(std::int64_t id) {
  db::Use s(st_->episode);
  s->bind(1, id);
  if (!s->next()) return std::nullopt;
  return readEpisode(*s);
}

std::set<std::string> Library::slugs(std::int64_t familyId) {
  db::Use s(st_->slugs);
  s->bind(1, familyId);
  std::set<std::string> out;
  while (s->next()) out.insert(s->text(0));
  return out;
}

std::int64_t Library::createCollection(std::int64_t familyId, const std::string& title, const std::string& type,
                                       std::optional<std::pair<int, int>> ages, const std::string& coverUrl) {
  // The slug is worked out against those the family already has, so this has to come before the
  // insert.
  std::string slug = slugForTitle(title, slugs(familyId));
  db::Use s(st_->create);
  s->bind(1, familyId).bind(2, slug).bind(3, title).bind(4, type).bind(5, coverUrl);
  // Both age limits are given or neither is; without them both columns become NULL, which reads
  // back as empty optionals.
  if (ages) s->bind(6, ages->first).bind(7, ages->second);
  else s->bindNull(6).bindNull(7);
  s->run();
  store_.touchContent();
  return store_.database().lastInsertId();
}

// Looks in this one collection only; the same content in another collection does not count.
bool Library::hasContent(std::int64_t collectionId, const std::string& hash) {
  db::Use s(st_->hasContent);
  s->bind(1, collectionId).bind(2, hash);
  return s->next();
}

// The episode number is the row count plus one and the position is the largest position plus one,
// so they can differ. With three episodes at positions 1, 2 and 5, the new one gets number 4 and
// position 6. In an empty collection both are 1.
std::int64_t Library::appendEpisode(std::int64_t collectionId, const NewEpisode& e) {
  db::Use s(st_->append);
  s->bind(1, collectionId).bind(2, e.title).bind(3, e.mediaType).bind(4, e.coverUrl).bind(5, e.resourceUrl);
  s->bind(6, e.duration).bind(7, e.contentHash);
  // A missing sort number is stored as NULL, so episodeKeys can tell it from a real 0.
  if (e.sortNumber) s->bind(8, *e.sortNumber);
  else s->bindNull(8);
  s->bind(9, e.sortName);
  s->run();
  store_.touchContent();
  return store_.database().lastInsertId();
}

// Keys come in playing order, the same order placeEpisode works in. An index for placeEpisode has
// to be counted with the episode being placed left out.
std::vector<std::pair<std::int64_t, EpisodeKey>> Library::episodeKeys(std::int64_t collectionId) {
  db::Use s(st_->episodeKeys);
  s->bind(1, collectionId);
  std::vector<std::pair<std::int64_t, EpisodeKey>> out;
  while (s->next()) out.push_back({s->int64(0), EpisodeKey{s->optInt64(1), s->text(2)}});
  return out;
}

// Moves an episode to a zero-based index among the others and numbers the whole collection anew.
// With the order 7, 8, 9, placing 9 at index 1 takes it out, leaving 7, 8, and gives 7, 9, 8 with
// numbers 1, 2, 3.
void Library::placeEpisode(std::int64_t id, std::size_t index) {
  auto e = episode(id);
  if (!e) return;
  // The order is read in full before any update, since the updates change the position column the
  // query sorts by.
  std::vector<std::int64_t> order;
  {
    db::Use s(st_->episodeOrder);
    s->bind(1, e->collectionId);
    while (s->next())
      if (s->int64(0) != id) order.push_back(s->int64(0));
  }
  // An index past the end is cut to the number of other episodes, which places the episode last.
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(std::min(index, order.size())), id);
  for (std::size_t i = 0; i < order.size(); ++i) {
    db::Use s(st_->setEpisodeNumber);
    // Indexes count from 0 but episode numbers from 1; the statement writes the same value to
    // number and position.
    s->bind(1, order[i]).bind(2, static_cast<std::int64_t>(i + 1));
    s->run();
  }
  store_.touchContent();
}

void Library::renameCollection(std::int64_t id, const std::string& title) {
  db::Use s(st_->renameCollection);
  s->bind(1, id).bind(2, title);
  s->run();
  store_.touchContent();
}

// Passing no ages clears both limits instead of leaving the old ones.
void Library::setAges(std::int64_t id, std::optional<std::pair<int, int>> ages) {
  db::Use s(st_->setAges);
  s->bind(1, id);
  if (ages) s->bind(2, ages->first).bind(3, ages->second);
  else s->bindNull(2).bindNull(3);
  s->run();
  store_.touchContent();
}

std::string Library::setCover(std::int64_t id, const std::string& coverUrl) {
  // The old cover URL has to be read before the update overwrites it; it is the return value, and
  // it is empty when the id is unknown.
  auto before = collection(id);
  db::Use s(st_->setCover);
  s->bind(1, id).bind(2, coverUrl);
  s->run();
  store_.touchContent();
  return before ? before->c.coverUrl : "";
}

void Library::setHidden(std::int64_t id, bool hidden) {
  db::Use s(st_->setHidden);
  s->bind(1, id).bind(2, hidden ? 1 : 0);
  s->run();
  store_.touchContent();
}

// Swaps the collection with its nearest neighbour in the family. Only the sign of delta counts: -3
// moves one place up just as -1 does, and 0 moves down.
bool Library::moveCollection(std::int64_t id, int delta) {
  auto c = collection(id);
  if (!c) return false;
  std::int64_t otherId = 0, otherPosition = 0;
  {
    // The query is stepped once and may have more to do, so this scope resets it before the
    // transaction begins.
    db::Use s(st_->neighbourCollection);
    s->bind(1, c->c.familyId).bind(2, c->position).bind(3, id).bind(4, delta);
    // No neighbour on that side means the collection is already first or last; nothing is changed.
    if (!s->next()) return false;
    otherId = s->int64(0);
    otherPosition = s->int64(1);
  }
  // Both positions change together; with only one written, the two rows would end up sharing a
  // position.
  db::Transaction tx(store_.database());
  // Equal positions (older rows) are spread apart so that the swap moves something.
  std::int64_t mine = c->position, theirs = otherPosition;
  // With both at 4, moving up gives this row 3 and moving down gives it 5, while the other row is
  // written back as 4.
  if (mine == theirs) delta < 0 ? --theirs : ++theirs;
  for (auto [row, pos] : {std::pair{id, theirs}, std::pair{otherId, mine}}) {
    db::Use s(st_->setCollectionPosition);
    s->bind(1, row).bind(2, pos);
    s->run();
  }
  tx.commit();
  store_.touchContent();
  return true;
}

// A URL used by several rows is listed once for each use, because foldersFreedBy subtracts uses
// one by one.
std::vector<std::string> Library::filesOfCollection(std::int64_t id) {
  std::vector<std::string> files;
  db::Use s(st_->filesOfCollection);
  s->bind(1, id);
  while (s->next()) files.push_back(s->text(0));
  return files;
}

std::vector<std::string> Library::deleteCollection(std::int64_t id) {
  // The URLs are collected first, as they can no longer be looked up once the rows are gone.
  std::vector<std::string> files = filesOfCollection(id);
  db::Use s(st_->deleteCollection);
  s->bind(1, id);
  s->run();
  store_.touchContent();
  return files;
}

void Library::renameEpisode(std::int64_t id, const std::string& title) {
  db::Use s(st_->renameEpisode);
  s->bind(1, id).bind(2, title);
  s->run();
  store_.touchContent();
}

// Rewrites numbers and positions as 1, 2, 3 and so on in the present order, so positions 1, 3, 4
// become 1, 2, 3. It opens no transaction and does not call touchContent(): moveEpisode and
// deleteEpisode run it inside their own transaction.
void Library::renumber(std::int64_t collectionId) {
  std::vector<std::int64_t> order;
  {
    db::Use s(st_->episodeOrder);
    s->bind(1, collectionId);
    while (s->next()) order.push_back(s->int64(0));
  }
  for (std::size_t i = 0; i < order.size(); ++i) {
    db::Use s(st_->setEpisodeNumber);
    s->bind(1, order[i]).bind(2, static_cast<std::int64_t>(i + 1));
    s->run();
  }
}

// Works like moveCollection within one collection, again using only the sign of delta, but ends by
// numbering the episodes anew.
bool Library::moveEpisode(std::int64_t id, int delta) {
  std::int64_t collectionId = 0, position = 0;
  {
    // Episode carries no position, so it is asked for separately, together with the collection.
    db::Use s(st_->episodePosition);
    s->bind(1, id);
    if (!s->next()) return false;
    collectionId = s->int64(0);
    position = s->int64(1);
  }
  std::int64_t otherId = 0, otherPosition = 0;
  {
    db::Use s(st_->neighbourEpisode);
    s->bind(1, collectionId).bind(2, position).bind(3, id).bind(4, delta);
    if (!s->next()) return false;
    otherId = s->int64(0);
    otherPosition = s->int64(1);
  }
  db::Transaction tx(store_.database());
  // With both at 2, moving down gives this episode 3 and the other keeps 2.
  if (position == otherPosition) delta < 0 ? --otherPosition : ++otherPosition;
  for (auto [row, pos] : {std::pair{id, otherPosition}, std::pair{otherId, position}}) {
    db::Use s(st_->setEpisodePosition);
    s->bind(1, row).bind(2, pos);
    s->run();
  }
  // The swap changes positions only; this brings the episode numbers into line before the commit.
  renumber(collectionId);
  tx.commit();
  store_.touchContent();
  return true;
}

std::vector<std::string> Library::deleteEpisode(std::int64_t id) {
  // Read before the delete for two reasons: the URLs are returned, and the collection id is needed
  // for renumbering.
  auto e = episode(id);
  if (!e) return {};
  db::Transaction tx(store_.database());
  {
    db::Use s(st_->deleteEpisode);
    s->bind(1, id);
    s->run();
  }
  // Closes the gap in the same transaction, so the deletion is not stored without the new numbers.
  renumber(e->collectionId);
  tx.commit();
  store_.touchContent();
  return {e->coverUrl, e->resourceUrl};
}

// Covers the collections and episodes of every family, not just one. URLs that libraryFolderOf
// does not accept are left out.
std::set<std::string> Library::referencedFolders() {
  db::Use s(st_->referenced);
  std::set<std::string> out;
  while (s->next())
    if (auto f = libraryFolderOf(s->text(0))) out.insert(*f);
  return out;
}

// Duplicates are kept on purpose: the list serves as `all` in foldersFreedBy, where each entry
// counts as one use.
std::vector<std::string> Library::referencedUrls() {
  db::Use s(st_->referencedAll);
  std::vector<std::string> out;
  while (s->next()) out.push_back(s->text(0));
  return out;
}

// A folder is freed when the uses in `own` make up all its uses. `all` must still contain the
// `own` URLs, so it has to be read before they are deleted; otherwise they would be subtracted
// twice. If `all` uses folder a three times and b twice, and `own` uses each twice, a keeps one
// use and stays, while b drops to 0 and is freed.
std::set<std::string> foldersFreedBy(const std::vector<std::string>& own, const std::vector<std::string>& all) {
  std::map<std::string, int> uses;
  for (const auto& url : all)
    if (auto f = libraryFolderOf(url)) ++uses[*f];
  for (const auto& url : own)
    if (auto f = libraryFolderOf(url)) --uses[*f];
  std::set<std::string> freed;
  // Only folders named in `own` are considered; the set reduces repeated URLs to one entry.
  for (const auto& url : own)
    if (auto f = libraryFolderOf(url); f && uses[*f] <= 0) freed.insert(*f);
  return freed;
}

// Gives the events from fromMs on, that moment included, oldest first and equal times by id. That
// order matters to a report in which a play lasts until the next event.
std::vector<PlayEvent> Library::playEvents(std::int64_t familyId, std::int64_t fromMs) {
  db::Use s(st_->playEvents);
  s->bind(1, familyId).bind(2, fromMs);
  std::vector<PlayEvent> out;
  while (s->next()) {
    PlayEvent e;
    e.at = s->int64(0);
    e.action = s->text(1);
    // Missing collection and episode ids stay empty optionals, whereas missing pages and seconds
    // were turned into 0 by the query.
    e.collectionId = s->optInt64(2);
    e.collectionTitle = s->text(3);
    e.episodeDuration = s->optReal(4);
    e.episodeId = s->optInt64(5);
    e.collectionType = s->text(6);
    e.pagesTurned = s->int64(7);
    e.seconds = s->int64(8);
    out.push_back(std::move(e));
  }
  return out;
}

// Newest first, the opposite of playEvents, and also including fromMs itself.
std::vector<Snapshot> Library::snapshots(std::int64_t familyId, std::int64_t fromMs) {
  db::Use s(st_->snapshots);
  s->bind(1, familyId).bind(2, fromMs);
  std::vector<Snapshot> out;
  while (s->next()) out.push_back(Store::readSnapshot(*s));
  return out;
}

// Removes the row and returns its stored name, so the caller still knows which file it stood for;
// an unknown id gives nullopt. Unlike edits to collections and episodes, this does not call
// touchContent().
std::optional<std::string> Library::deleteSnapshot(std::int64_t id) {
  std::optional<std::string> name;
  {
    // The name has to be fetched before the delete, and the scope resets the query before the row
    // is removed.
    db::Use s(st_->snapshotName);
    s->bind(1, id);
    if (s->next()) name = s->text(0);
  }
  if (!name) return std::nullopt;
  db::Use s(st_->deleteSnapshot);
  s->bind(1, id);
  s->run();
  return name;
}

} // namespace fs
