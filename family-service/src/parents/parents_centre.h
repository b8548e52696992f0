// The parents' centre routes beside the family settings page: collections and
// episodes (with uploads streamed to disk and converted on a worker thread),
// the watch report, the snapshots and a new passcode. All behind the parents'
// password (the service's auth domain on /admin) and the page's CSRF token.
#pragma once

#include "app/glib_extra.h"
#include "app/settings.h"
#include "http/server.h"
#include "parents/result_notes.h"
#include "store/library.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace fs {

class ParentsCentre {
public:
  // `formSecret`: the key the pages' form tokens are derived with (see formToken()).
  ParentsCentre(Store& store, DataPaths paths, const Settings& settings, std::string formSecret,
                std::function<std::string(const std::string&)> passcodeHash);
  ~ParentsCentre();
  ParentsCentre(const ParentsCentre&) = delete;

  // Called on a request's "got-headers" after the password check: for an
  // upload route, streams the request body to a file in staging and returns
  // true. False for every other request.
  bool early(SoupServerMessage* msg, const std::string& path);

  // Answers the routes of the parents' centre; false when the path is not one of them.
  bool handle(SoupServerMessage* msg, const std::string& method, const std::string& path,
              const std::map<std::string, std::string>& query);

  // Where a file upload goes: "/admin/parent/collections/<id>/cover" or ".../episodes".
  static bool isUploadPath(const std::string& path);

  // Answers a form post with a 303 redirect to `to`, whose page shows `note`.
  void redirectWithResult(SoupServerMessage* msg, const std::string& to, ResultNote note);
  // The note that a result page's query names ("?result=<id>"), while it lives.
  std::optional<ResultNote> resultOf(const std::map<std::string, std::string>& query);

private:
  struct Call;
  struct UploadJob;
  void collectionsPage(Call& c, unsigned status, const std::string& notice, const std::string& error);
  void collectionPage(Call& c, std::int64_t id, unsigned status, const std::string& notice, const std::string& error);
  void reportPage(Call& c);
  void snapshotsPage(Call& c, unsigned status, const std::string& notice, const std::string& error);
  void collectionAction(Call& c, std::int64_t id, const std::string& action);
  void episodeAction(Call& c, std::int64_t id, const std::string& action);
  void createCollection(Call& c, std::int64_t familyId);
  void newPasscode(Call& c, std::int64_t familyId);
  void passcodePage(Call& c, std::int64_t familyId);
  void deletePage(Call& c, bool collection, std::int64_t id);
  void startUpload(Call& c, std::int64_t collectionId, bool cover);
  void finishUpload(std::unique_ptr<UploadJob> job);
  void removeUnreferenced(const std::vector<std::string>& storedUrls);
  void sendPage(SoupServerMessage* msg, unsigned status, const std::string& html, const std::string& scriptNonce = "");
  std::string tokenFor(SoupServerMessage* msg) const;

  Store& store_;
  Library library_;
  DataPaths paths_;
  std::int64_t uploadLimit_;
  std::string formSecret_;
  int toolCeiling_;  // seconds, the longest run of a media tool
  std::function<std::string(const std::string&)> passcodeHash_;
  ResultNotes results_;
};

} // namespace fs
