// The family service's records in SQLite: families, tokens, collections,
// episodes, activity, upload tickets and snapshots. One method per query;
// every statement is prepared once with placeholders.
#pragma once

#include "store/db.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs {

struct FamilySettings {
  std::string nickname;
  std::int64_t dailyPlayMinutes = 0;
  bool screenDistanceEnabled = true;
  std::int64_t screenDistanceApp = 0;
  std::int64_t screenDistancePad = 0;
  std::int64_t screenDistancePc = 0;
  std::int64_t snapshotEnabled = 1;
  std::int64_t snapshotMaxPerEvent = 2;
};

struct Family {
  std::int64_t id = 0;
  FamilySettings settings;
  bool passcodeIsDemo = false;
};

struct Collection {
  std::int64_t id = 0;
  std::int64_t familyId = 0;
  std::string slug;
  std::string title;
  std::string type;       // "video", "music", "book"
  std::string coverUrl;   // stored form, see expandUrl(); "" = none
  std::optional<std::int64_t> ageMin, ageMax;
  std::int64_t episodeCount = 0;
};

struct Episode {
  std::int64_t id = 0;
  std::int64_t collectionId = 0;
  std::int64_t episodeNumber = 0;
  std::string title;
  std::string mediaType;    // "video", "audio", "pdf", "image", "unknown"
  std::string coverUrl;     // stored form; "" = none
  std::string resourceUrl;  // stored form; "" = none
  std::optional<double> duration;
};

struct ActivityEntry {
  std::int64_t id = 0;
  std::int64_t familyId = 0;
  std::string familyNickname;
  std::string action;
  std::optional<std::int64_t> collectionId, episodeId;
  std::string collectionTitle, episodeTitle;
  std::string clientType;
  std::int64_t at = 0;  // ms
  std::optional<std::int64_t> pagesTurned, seconds;  // of a "read"
};

struct UploadTicket {
  std::int64_t id = 0;
  std::int64_t familyId = 0;
  std::string key;
  std::int64_t expiresAt = 0;  // ms
  std::optional<std::int64_t> usedAt;
  std::string storedName;
};

struct Snapshot {
  std::int64_t id = 0;
  std::int64_t familyId = 0;
  std::string familyNickname;
  std::string key;
  std::string kind;
  double distanceCm = 0;
  std::string deviceClass;
  std::string storedName;
  std::int64_t at = 0;  // ms
};

class Store {
public:
  // Opens the database and brings its schema up to date. Throws db::Error,
  // also for a database written by a newer version.
  explicit Store(const std::string& path);

  const db::Database& database() const { return db_; }

  // Families
  std::int64_t createFamily(const FamilySettings& s, const std::string& passcodeHash, bool passcodeIsDemo);
  std::optional<Family> familyById(std::int64_t id);
  std::optional<Family> familyByPasscodeHash(const std::string& hash);
  std::vector<Family> families();
  void updateFamilySettings(std::int64_t id, const FamilySettings& s);
  // False when another family already uses this passcode.
  bool setPasscode(std::int64_t id, const std::string& hash, bool isDemo);

  // Tokens (stored as hashes)
  void addToken(const std::string& tokenHash, std::int64_t familyId, std::int64_t expiresAtMs);
  std::optional<std::int64_t> familyForToken(const std::string& tokenHash, std::int64_t nowMs);
  void forgetExpiredTokens(std::int64_t nowMs);

  // Collections and episodes
  std::int64_t addCollection(const Collection& c, std::int64_t position);
  std::int64_t addEpisode(const Episode& e, std::int64_t position);
  std::vector<Collection> collections(std::int64_t familyId, const std::optional<std::string>& type);
  std::optional<Collection> collectionBySlug(std::int64_t familyId, const std::string& slug);
  std::vector<Episode> episodes(std::int64_t collectionId);
  std::optional<Episode> episodeForFamily(std::int64_t familyId, std::int64_t episodeId);
  bool collectionBelongsTo(std::int64_t collectionId, std::int64_t familyId);
  // Changes whenever collections or episodes change through this store or
  // another connection, so that answers built from them can be cached.
  std::int64_t contentVersion();
  void touchContent() { ++contentVersion_; }

  // Activity
  void addActivity(std::int64_t familyId, const std::string& action, std::optional<std::int64_t> collectionId,
                   std::optional<std::int64_t> episodeId, const std::string& clientType, std::int64_t atMs,
                   std::optional<std::int64_t> pagesTurned = std::nullopt,
                   std::optional<std::int64_t> seconds = std::nullopt);
  std::vector<ActivityEntry> recentActivity(int limit);

  // Snapshot upload tickets and snapshots
  void addTicket(std::int64_t familyId, const std::string& key, const std::string& tokenHash,
                 std::int64_t expiresAtMs, const std::string& storedName);
  std::optional<UploadTicket> ticketByTokenHash(const std::string& tokenHash);
  std::optional<UploadTicket> ticketByKey(std::int64_t familyId, const std::string& key);
  // True only for the first caller: marks an unused ticket used.
  bool useTicket(std::int64_t ticketId, std::int64_t nowMs);
  // False when the key was already reported.
  bool addSnapshot(const Snapshot& s);
  std::vector<Snapshot> recentSnapshots(int limit);
  std::optional<Snapshot> snapshotById(std::int64_t id);

  // Small key/value facts about the data directory.
  std::optional<std::string> meta(const std::string& key);
  void setMeta(const std::string& key, const std::string& value);

  // A snapshot row in the column order every snapshot query selects: id, family id,
  // nickname, key, kind, distance, device class, stored name, time.
  static Snapshot readSnapshot(db::Statement& s);

private:
  void migrate();
  Family readFamily(db::Statement& s);
  Collection readCollection(db::Statement& s);
  Episode readEpisode(db::Statement& s);
  UploadTicket readTicket(db::Statement& s);

  db::Database db_;
  std::int64_t contentVersion_ = 0;
  struct Statements;
  std::unique_ptr<Statements> st_;

public:
  ~Store();
  Store(Store&&) = delete;
};

} // namespace fs
