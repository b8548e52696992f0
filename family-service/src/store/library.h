// The parents' side of the family's content: collections with their hidden
// flag and order, episodes with their content hashes, the files they own
// under media/lib/, and the records behind the watch report. Statements are
// prepared once on the store's connection; changes bump its content version.
#pragma once

#include "media/import_rules.h"
#include "store/store.h"

#include <memory>
#include <set>

namespace fs {

// Stored URLs of imported media: "{media}/media/lib/<folder>/<file>".
inline constexpr const char* kLibraryUrlPrefix = "{media}/media/lib/";

// The library folder an imported file's stored URL points into; nullopt for
// anything else (demo media, outside URLs, malformed names).
std::optional<std::string> libraryFolderOf(const std::string& storedUrl);

// The library folders that no row refers to once the rows whose stored URLs
// are `own` are gone; `all` holds the stored URLs of every row (repeats kept).
std::set<std::string> foldersFreedBy(const std::vector<std::string>& own, const std::vector<std::string>& all);

struct LibraryCollection {
  Collection c;
  bool hidden = false;
  std::int64_t position = 0;
};

struct NewEpisode {
  std::string title;
  std::string mediaType;
  std::string coverUrl;
  std::string resourceUrl;
  std::optional<double> duration;
  std::string contentHash;
  std::optional<std::int64_t> sortNumber;  // the episode or track number it came with
  std::string sortName;                    // the name it came with
};

struct PlayEvent {
  std::int64_t at = 0;  // ms
  std::string action;
  std::optional<std::int64_t> collectionId;
  std::string collectionTitle;
  std::optional<double> episodeDuration;  // seconds
  std::optional<std::int64_t> episodeId;
  std::string collectionType;               // "video", "music", "book"; "" when deleted
  std::int64_t pagesTurned = 0, seconds = 0;  // of a "read"
};

class Library {
public:
  explicit Library(Store& store);
  ~Library();
  Library(const Library&) = delete;

  Store& store() { return store_; }

  std::vector<LibraryCollection> collections(std::int64_t familyId);
  std::optional<LibraryCollection> collection(std::int64_t id);
  std::optional<LibraryCollection> collectionByTitle(std::int64_t familyId, const std::string& title);
  std::optional<Episode> episode(std::int64_t id);
  std::set<std::string> slugs(std::int64_t familyId);

  std::int64_t createCollection(std::int64_t familyId, const std::string& title, const std::string& type,
                                std::optional<std::pair<int, int>> ages, const std::string& coverUrl);
  bool hasContent(std::int64_t collectionId, const std::string& hash);
  std::int64_t appendEpisode(std::int64_t collectionId, const NewEpisode& e);
  // The order keys of a collection's episodes, in their order (rows from
  // before keys were kept order by their titles).
  std::vector<std::pair<std::int64_t, EpisodeKey>> episodeKeys(std::int64_t collectionId);
  // Moves an episode to `index` (0-based) of its collection and renumbers;
  // inside the caller's transaction.
  void placeEpisode(std::int64_t id, std::size_t index);

  void renameCollection(std::int64_t id, const std::string& title);
  void setAges(std::int64_t id, std::optional<std::pair<int, int>> ages);
  // Returns the cover it replaced.
  std::string setCover(std::int64_t id, const std::string& coverUrl);
  void setHidden(std::int64_t id, bool hidden);
  // Swaps places with the neighbour before (delta < 0) or after; false at an end.
  bool moveCollection(std::int64_t id, int delta);
  // The stored URLs a collection's rows refer to (its cover, its episodes' covers and media).
  std::vector<std::string> filesOfCollection(std::int64_t id);
  // Deletes the rows; returns the stored URLs they referred to.
  std::vector<std::string> deleteCollection(std::int64_t id);

  void renameEpisode(std::int64_t id, const std::string& title);
  bool moveEpisode(std::int64_t id, int delta);
  std::vector<std::string> deleteEpisode(std::int64_t id);

  // Every library folder a row refers to.
  std::set<std::string> referencedFolders();
  // The stored URLs of every row, one per reference.
  std::vector<std::string> referencedUrls();

  // Report records of one family since `fromMs`.
  std::vector<PlayEvent> playEvents(std::int64_t familyId, std::int64_t fromMs);
  std::vector<Snapshot> snapshots(std::int64_t familyId, std::int64_t fromMs);
  std::optional<std::string> deleteSnapshot(std::int64_t id);  // the stored name of its file

private:
  void renumber(std::int64_t collectionId);
  LibraryCollection readCollection(db::Statement& s);
  Store& store_;
  struct Statements;
  std::unique_ptr<Statements> st_;
};

} // namespace fs
