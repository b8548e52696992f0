// The parents' centre pages beside the family settings: the collections, one
// collection with its episodes, the watch report, the snapshots and the new
// passcode. Every text from the records is escaped; the pages need no script.
#pragma once

#include "parents/watch_report.h"
#include "store/library.h"

#include <string>
#include <vector>

namespace fs {

// The navigation shared by the parents' pages; `active` is "families",
// "collections", "report", "snapshots" or "devices".
std::string parentsNav(const std::string& active);

// The page around a body: head, style, title, navigation, notice and error.
std::string renderParentsLayout(const std::string& title, const std::string& active, const std::string& notice,
                                const std::string& error, const std::string& body);

// "/media/..." for a stored URL of the service's own media ("{media}/media/..."
// or "/media/..."; "" otherwise), for pictures on these pages.
std::string ownMediaPath(const std::string& storedUrl);

struct FamilyCollections {
  Family family;
  std::vector<LibraryCollection> collections;
};

std::string renderCollectionsBody(const std::vector<FamilyCollections>& families, const std::string& csrf);

std::string renderCollectionBody(const LibraryCollection& c, const std::string& familyName,
                                 const std::vector<Episode>& episodes, const std::string& csrf,
                                 std::int64_t uploadLimit);

struct FamilyReport {
  Family family;
  WatchReport report;
};

// What a delete takes with it, for its confirmation page.
struct DeletePreview {
  bool collection = false;       // a collection with its episodes, else one episode
  std::string title;
  std::int64_t episodeNumber = 0;        // of an episode
  std::string collectionTitle;           // of an episode
  std::vector<std::string> episodeTitles;  // of a collection
  std::size_t files = 0;                 // files removed from the library
  std::string action;                    // where the confirmed post goes
  std::string back;                      // where "取消" leads
};

std::string renderDeleteConfirmBody(const DeletePreview& p, const std::string& csrf);

std::string renderReportBody(const std::vector<FamilyReport>& reports);

std::string renderSnapshotsBody(const std::vector<Snapshot>& snapshots, const std::string& csrf);

std::string renderPasscodeBody(const Family& family, const std::string& passcode);

// The passcode's result page once the passcode was shown (`shown`), or after a refusal.
std::string renderPasscodeGoneBody(bool shown);

// The upload forms' script (progress, cancel, the button off while sending), as
// an inline script carrying the page's nonce.
std::string uploadScript(const std::string& nonce);

// "4 GiB", "300 MiB" ...
std::string sizeText(std::int64_t bytes);

// "1:05", "12:00", "1:02:03"; "" when unknown.
std::string durationText(const std::optional<double>& seconds);

} // namespace fs
