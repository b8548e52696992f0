/*
 * Answers the parents' pages under /admin/parent: path and method pick an action, the library or
 * store is changed or read, and a page or redirect goes back. Ordinary posts are decoded and
 * token-checked in handle(), then answered with a 303 whose result travels as a fixed notice key
 * or a kept note. Uploads take a longer path: early() must run before the body is read and streams
 * it to disk, startUpload() pauses the message and hands a job to a worker, and finishUpload()
 * commits on the main thread. Folders and streams are tied to owning objects, so dropping a sink
 * or job also cleans up its files.
 */
#include "parents/parents_centre.h"

#include "api/signing.h"
#include "http/http_rules.h"
#include "http/multipart_stream.h"
#include "media/importer.h"
#include "media/media_tools.h"
#include "parents/admin_page.h"
#include "parents/parents_pages.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <sodium.h>
#include <sys/socket.h>

#include <algorithm>
#include <optional>
#include <regex>

namespace fs {

namespace {

// Links the two halves of an upload: early() hangs the UploadSink on the message under this key
// and startUpload() takes it off again.
constexpr const char* kSinkKey = "pavoli-parents-upload";
constexpr const char* kCollectionsPage = "/admin/parent/collections";
// Room for boundaries, part headers and the token on top of the file limit: 65536 bytes, so a file
// of exactly uploadLimit_ bytes isn't refused for its wrapping.
constexpr std::int64_t kMultipartOverhead = 64 * 1024;

// "/admin/parent/<kind>/<id>[/<action>]"
struct Route {
  std::string kind;
  // Empty with hasId true means that the path had an id segment which didn't parse. handle()
  // answers that as not found, while hasId false means the list page.
  std::optional<std::int64_t> id;
  std::string action;
  bool hasId = false;
};

// The whole path has to match, so a trailing slash or a fourth segment gives nullopt.
// "/admin/parent/episodes/12/move-up" yields kind "episodes", id 12, action "move-up". An action
// can't appear without an id segment before it.
std::optional<Route> parseRoute(const std::string& path) {
  static const std::regex re(R"(^/admin/parent/(collections|episodes|snapshots|families|passcode|report)(?:/([^/]+)(?:/([a-z-]+))?)?$)");
  std::smatch m;
  if (!std::regex_match(path, m, re)) return std::nullopt;
  Route r;
  r.kind = m[1];
  if (m[2].matched) {
    r.hasId = true;
    r.id = parseRecordId(m[2].str());
  }
  if (m[3].matched) r.action = m[3];
  return r;
}

// Keys are the values accepted in "?done=". The query can only select one of these texts, and an
// unknown key shows no notice, so a link can't put its own words on the page.
const std::map<std::string, std::string>& notices() {
  static const std::map<std::string, std::string> n = {
      {"renamed", "名称已保存"},     {"ages", "年龄已保存"},       {"moved", "顺序已调整"},
      {"hidden", "星球已隐藏，孩子那边看不到了"}, {"shown", "星球已重新显示"}, {"deleted", "已删除（连同文件）"},
      {"created", "星球已新建，可以上传剧集了"}, {"cover", "封面已更换"},
  };
  return n;
}

// The body of an upload, written to disk as it arrives.
struct UploadSink {
  std::string folder;
  std::string bodyPath;
  GRef<GOutputStream> out;
  // Covers the whole body, not one file. seen counts the bytes that arrived and is compared with
  // it on each chunk.
  std::int64_t limit = 0;
  std::int64_t seen = 0;
  // Set once the 413 has been given. Later chunks are then dropped, and startUpload() leaves the
  // answer as it is.
  bool refused = false;
  // Set when the folder, the file or a write failed. The client is told later, by startUpload(),
  // not at the moment of failure.
  bool failed = false;
  // The stream is closed before its folder is removed. Whoever owns the sink keeps the folder
  // alive: first the message, then the UploadJob, whose received files lie in it too.
  ~UploadSink() {
    out.reset();
    if (!folder.empty()) removeTree(folder);
  }
};

// A file part of the form, written next to the body.
struct ReceivedFile {
  std::string path;
  std::string name;  // as the browser sent it (display only)
};

// The rest of the body is left unread, so the connection can't carry another request and is
// closed. The text is a local string, hence SOUP_MEMORY_COPY.
void refuseTooLarge(SoupServerMessage* m) {
  soup_message_headers_replace(soup_server_message_get_response_headers(m), "Connection", "close");
  std::string text = R"({"statusMessage":"PAYLOAD_TOO_LARGE","message":"文件太大"})";
  soup_server_message_set_status(m, 413, nullptr);
  soup_server_message_set_response(m, "application/json; charset=utf-8", SOUP_MEMORY_COPY, text.data(), text.size());
}

// Regular files in a folder and its subfolders.
std::size_t countFiles(const std::string& folder, int depth = 0) {
  // A folder that can't be opened counts as 0 files. The starting folder is depth 0, so levels 0
  // to 8 are counted and anything deeper adds nothing.
  GDir* raw = g_dir_open(folder.c_str(), 0, nullptr);
  if (!raw || depth > 8) {
    if (raw) g_dir_close(raw);
    return 0;
  }
  std::unique_ptr<GDir, void (*)(GDir*)> dir(raw, g_dir_close);
  std::size_t n = 0;
  while (const char* name = g_dir_read_name(dir.get())) {
    std::string path = folder + "/" + name;
    // Tested first because the directory and regular-file tests follow links: a link could
    // otherwise lead the count outside the folder or round in a circle.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK)) continue;
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR)) n += countFiles(path, depth + 1);
    else if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) ++n;
  }
  return n;
}

// Drops any path in front of the name, with either kind of slash: "C:\clips\01.mp4" becomes
// "01.mp4". Invalid UTF-8 is repaired so the name can go into a page, and null, empty or "clips/"
// becomes "file".
std::string displayName(const char* sent) {
  std::string name = sent ? sent : "";
  if (auto slash = name.find_last_of("/\\"); slash != std::string::npos) name = name.substr(slash + 1);
  if (!g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) {
    GCharPtr fixed(g_utf8_make_valid(name.data(), static_cast<gssize>(name.size())));
    name = fixed.get();
  }
  if (name.empty()) name = "file";
  return name;
}

// A source attached to the main loop, taken off it when dropped.
struct AttachedSource {
  // Destroy comes before unref: the main context holds a reference of its own, so unref alone
  // would leave the source attached and its callback still able to run.
  void operator()(GSource* s) const noexcept {
    g_source_destroy(s);
    g_source_unref(s);
  }
};
using SourcePtr = std::unique_ptr<GSource, AttachedSource>;

// Cancels `gone` when the client of a paused request closes its connection,
// so that the conversions made for it stop. Runs on the main loop.
SourcePtr watchClientLeaving(SoupServerMessage* msg, GCancellable* gone) {
  // Returns null when the message has no socket; the job then simply runs without a watch. The
  // source takes its own reference on the cancellable and gives it back when destroyed.
  GSocket* socket = soup_server_message_get_socket(msg);
  if (!socket) return nullptr;
  SourcePtr source(g_socket_create_source(socket, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR),
                                                    nullptr));
  g_source_set_callback(
      source.get(), G_SOURCE_FUNC(+[](GSocket* s, GIOCondition condition, gpointer data) -> gboolean {
        // MSG_PEEK leaves the byte for the HTTP server to read, and MSG_DONTWAIT keeps the main
        // loop from blocking. recv gives 0 only at the end of the stream; 1 means data is waiting
        // and -1 that there is none, and neither of these cancels by itself.
        char byte = 0;
        // Only the end of the stream counts: a next request waiting on the connection is no leaving.
        ssize_t n = recv(g_socket_get_fd(s), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        if ((condition & (G_IO_HUP | G_IO_ERR)) || n == 0) g_cancellable_cancel(G_CANCELLABLE(data));
        // One shot: peeked data stays in the socket, so a source that remained would be ready
        // again at once and keep the loop spinning.
        return G_SOURCE_REMOVE;
      }),
      g_object_ref(gone), g_object_unref);
  g_source_attach(source.get(), nullptr);
  return source;
}

} // namespace

struct ParentsCentre::Call {
  // Borrowed, valid for the length of the call; finishUpload() builds a Call over the message its
  // job holds.
  SoupServerMessage* msg;
  std::string method;
  std::map<std::string, std::string> query;
  // Stays empty until handle() has decoded a form post. Page methods called for a GET find nothing
  // here.
  std::map<std::string, std::string> form;
};

// Everything one upload needs, filled on the main thread before the worker starts. The worker then
// has it to itself, and the main thread looks at the results only after work() has returned, so no
// lock is used.
struct ParentsCentre::UploadJob {
  // A plain pointer, followed only on the main thread once the worker is done. The centre has to
  // outlive its running jobs.
  ParentsCentre* centre = nullptr;
  GRef<SoupServerMessage> msg;
  std::unique_ptr<UploadSink> sink;
  std::string contentType;
  std::vector<std::string> csrf;  // the form tokens the session may send (this period's and the last)
  std::string type;
  bool cover = false;
  std::int64_t collectionId = 0;
  std::int64_t familyId = 0;
  // A copy, so that work() doesn't reach into the centre from another thread.
  DataPaths paths;
  ToolBudget budget;  // its cancellable fires when the client goes away
  GRef<GCancellable> gone;
  SourcePtr watch;
  // Results of the worker
  unsigned status = 200;
  // Non-empty means the upload as a whole failed, and finishUpload() tests this rather than
  // status. Status matters there only to tell 403 from the rest.
  std::string error;
  std::vector<StagedEpisode> staged;
  // File name and reason for each file that couldn't be staged. These don't fail the job: the
  // other files are still committed.
  std::vector<std::pair<std::string, std::string>> refused;
  std::optional<std::string> coverFolder;

  void work();
};

ParentsCentre::ParentsCentre(Store& store, DataPaths paths, const Settings& settings, std::string formSecret,
                             std::function<std::string(const std::string&)> passcodeHash)
    : store_(store),
      library_(store),
      paths_(std::move(paths)),
      uploadLimit_(settings.parentUploadLimit),
      formSecret_(std::move(formSecret)),
      toolCeiling_(settings.mediaToolMaxSeconds),
      passcodeHash_(std::move(passcodeHash)) {
  // Uses the members, because the paths parameter has already been moved from. It runs once,
  // before this object can take a request.
  sweepLibrary(library_, paths_);
}

ParentsCentre::~ParentsCentre() = default;

// Must agree with the upload test in handle(): early() has switched off body accumulation for
// these paths, so they can't go through the ordinary form branch.
bool ParentsCentre::isUploadPath(const std::string& path) {
  auto r = parseRoute(path);
  return r && r->kind == "collections" && r->id && (r->action == "cover" || r->action == "episodes");
}

// True means the request is an upload and has been dealt with for now, by an answer or by a sink
// waiting for the body. False leaves the message untouched for normal handling.
bool ParentsCentre::early(SoupServerMessage* msg, const std::string& path) {
  if (g_strcmp0(soup_server_message_get_method(msg), "POST") != 0 || !isUploadPath(path)) return false;
  // Only after the password check let the request in (a refused one already has its 401).
  if (soup_server_message_get_status(msg) != 0) return true;
  SoupMessageHeaders* in = soup_server_message_get_request_headers(msg);
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  // Keeps a large upload out of memory. In return the form can't be decoded in handle(), which is
  // why the token is checked by the worker while it reads the file.
  soup_message_body_set_accumulate(body, FALSE);
  const std::int64_t limit = uploadLimit_ + kMultipartOverhead;
  // A declared length over the limit is refused before anything is created on disk. A chunked body
  // declares none and is caught by the running count below.
  if (soup_message_headers_get_encoding(in) == SOUP_ENCODING_CONTENT_LENGTH &&
      soup_message_headers_get_content_length(in) > static_cast<goffset>(limit)) {
    refuseTooLarge(msg);
    return true;
  }
  auto sink = std::make_unique<UploadSink>();
  sink->limit = limit;
  try {
    sink->folder = newStagingFolder(paths_);
  } catch (const std::exception&) {
    sink->failed = true;
  }
  if (!sink->failed) {
    sink->bodyPath = sink->folder + "/body";
    auto file = GRef<GFile>::adopt(g_file_new_for_path(sink->bodyPath.c_str()));
    auto stream = g_file_create(file.get(), G_FILE_CREATE_PRIVATE, nullptr, nullptr);
    if (stream) sink->out = GRef<GOutputStream>::adopt(G_OUTPUT_STREAM(stream));
    else sink->failed = true;
  }
  // The message owns the sink from here on. If the client drops out halfway, freeing the message
  // deletes the sink and with it the folder and partial body.
  g_object_set_data_full(G_OBJECT(msg), kSinkKey, sink.release(),
                         [](gpointer p) { delete static_cast<UploadSink*>(p); });
  g_signal_connect(msg, "got-chunk", G_CALLBACK(+[](SoupServerMessage* m, GBytes* chunk, gpointer) {
                     auto* s = static_cast<UploadSink*>(g_object_get_data(G_OBJECT(m), kSinkKey));
                     if (!s || s->refused || s->failed) return;
                     gsize n = 0;
                     const void* data = g_bytes_get_data(chunk, &n);
                     s->seen += static_cast<std::int64_t>(n);
                     // Counted before writing, so the file never grows past the limit. With an
                     // upload limit of 1000000 the total is 1065536, and the chunk that brings
                     // seen to 1065537 is refused.
                     if (s->seen > s->limit) {
                       s->refused = true;
                       // Closing and unlinking gives the disk space back at once, although the
                       // sink itself stays on the message to carry the refused flag.
                       s->out.reset();
                       g_unlink(s->bodyPath.c_str());
                       refuseTooLarge(m);
                       answerBeforeBody(m);
                       return;
                     }
                     if (!g_output_stream_write_all(s->out.get(), data, n, nullptr, nullptr, nullptr)) s->failed = true;
                   }),
                   nullptr);
  return true;
}

// Returns false when the path belongs to someone else, true when the request was answered or, for
// an upload, paused. The order matters: route, id, method, then page or token check, and only then
// a change.
bool ParentsCentre::handle(SoupServerMessage* msg, const std::string& method, const std::string& path,
                           const std::map<std::string, std::string>& query) {
  auto route = parseRoute(path);
  if (!route) return false;
  // The family settings page itself and the snapshot pictures stay with the service.
  if (route->kind == "families" && route->action != "collections") return false;
  if (route->kind == "snapshots" && route->hasId && route->action.empty()) return false;
  Call c{msg, method, query, {}};
  // A post is answered by a redirect so that reloading doesn't send it again; other methods get
  // the list page with a real 404.
  auto notFound = [&] {
    if (method == "POST") redirectWithResult(msg, kCollectionsPage, {"", "没有找到，可能已经删除了", "", {}});
    else collectionsPage(c, 404, "", "没有找到，可能已经删除了");
  };
  if (route->hasId && !route->id) {
    notFound();
    return true;
  }
  // The page a new passcode's post leads to.
  const bool passcodeResult = method == "GET" && route->kind == "passcode" && route->action.empty();
  // A delete asks first, on a page of its own.
  const bool deleteQuestion = method == "GET" && route->action == "delete" &&
                              (route->kind == "collections" || route->kind == "episodes");
  // Actions and passcode take POST, apart from the two GET cases above. So "collections/5/rename"
  // is post only, while "collections/5/delete" shows the question on GET and deletes on POST.
  const bool wantsPost = (!route->action.empty() || route->kind == "passcode") && !passcodeResult && !deleteQuestion;
  if ((wantsPost && method != "POST") || (!wantsPost && method != "GET")) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "Allow", wantsPost ? "POST" : "GET");
    sendPage(msg, 405, renderParentsLayout("不支持", "", "", "这个地址不接受这种请求", ""));
    return true;
  }
  if (!wantsPost) {
    // What a post did: a fixed notice named in the query, or a kept note.
    if (passcodeResult) {
      if (route->hasId) passcodePage(c, *route->id);
      else notFound();
      return true;
    }
    if (deleteQuestion) {
      deletePage(c, route->kind == "collections", *route->id);
      return true;
    }
    std::string notice, error;
    if (auto it = query.find("done"); it != query.end())
      if (auto n = notices().find(it->second); n != notices().end()) notice = n->second;
    // A kept note overrides the fixed notice, both texts at once, even where one of them is empty.
    // An unknown or expired key changes nothing.
    if (auto note = resultOf(query)) {
      notice = note->notice;
      error = note->error;
    }
    if (route->kind == "collections" && !route->hasId) collectionsPage(c, 200, notice, error);
    else if (route->kind == "collections") collectionPage(c, *route->id, 200, notice, error);
    else if (route->kind == "report" && !route->hasId) reportPage(c);
    else if (route->kind == "snapshots" && !route->hasId) snapshotsPage(c, 200, notice, error);
    else notFound();
    return true;
  }
  // Has to come before decodeForm(), since this body went to disk and not into the message. The
  // token is still checked, in UploadJob::work(), before any file part is kept.
  if (route->kind == "collections" && route->id && (route->action == "cover" || route->action == "episodes")) {
    startUpload(c, *route->id, route->action == "cover");
    return true;
  }
  // Form posts: the body is small (limited) and already read.
  c.form = decodeForm(msg);
  // Stands before every form action, so nothing below runs on a bad token. A missing field reads
  // as an empty string and goes through the same check.
  if (!isFormTokenValid(c.form["csrf"], credentialOf(msg), g_get_real_time() / 1000, formSecret_)) {
    collectionsPage(c, 403, "", "页面已过期，请刷新后再试");
    return true;
  }
  if (route->kind == "collections" && route->id) collectionAction(c, *route->id, route->action);
  else if (route->kind == "episodes" && route->id) episodeAction(c, *route->id, route->action);
  else if (route->kind == "families" && route->id) createCollection(c, *route->id);
  else if (route->kind == "passcode" && route->id && route->action.empty()) newPasscode(c, *route->id);
  else if (route->kind == "snapshots" && route->id && route->action == "delete") {
    auto name = library_.deleteSnapshot(*route->id);
    if (!name) {
      redirectWithResult(msg, "/admin/parent/snapshots", {"", "没有这张抓拍", "", {}});
      return true;
    }
    // The stored name is joined to the uploads folder only if it is a plain file name, so the
    // unlink can't reach into another folder. The redirect is the same whether or not a file was
    // removed.
    if (auto safe = safeRelativePath(*name); safe && safe->find('/') == std::string::npos)
      g_unlink((paths_.uploads + "/" + *safe).c_str());
    soup_server_message_set_redirect(msg, 303, "/admin/parent/snapshots?done=deleted");
  } else {
    notFound();
  }
  return true;
}

// Only the key of the note goes into the address, so messages and new passcodes stay out of
// history and logs. The target must not have a query yet, because "?" is appended as it is.
void ParentsCentre::redirectWithResult(SoupServerMessage* msg, const std::string& to, ResultNote note) {
  std::string location = to + "?result=" + results_.keep(std::move(note), g_get_real_time() / 1000);
  soup_server_message_set_redirect(msg, 303, location.c_str());
}

std::optional<ResultNote> ParentsCentre::resultOf(const std::map<std::string, std::string>& query) {
  auto it = query.find("result");
  // Keys longer than 64 characters are turned away before the lookup.
  if (it == query.end() || it->second.size() > 64) return std::nullopt;
  return results_.read(it->second, g_get_real_time() / 1000);
}

void ParentsCentre::sendPage(SoupServerMessage* msg, unsigned status, const std::string& html,
                             const std::string& scriptNonce) {
  sendHtmlPage(msg, status, html, scriptNonce);
}

// The token is bound to the session's credential and to the current period, a whole-number
// division of the time in milliseconds. Pages must call this when they are rendered, not keep a
// token.
std::string ParentsCentre::tokenFor(SoupServerMessage* msg) const {
  return formToken(credentialOf(msg), g_get_real_time() / 1000 / kFormTokenPeriodMs, formSecret_);
}

// Besides being the list page, this is the fallback for GET errors: callers pass a 404 or 403 and
// the reason, and the parent still lands on a usable page.
void ParentsCentre::collectionsPage(Call& c, unsigned status, const std::string& notice, const std::string& error) {
  std::vector<FamilyCollections> families;
  for (auto& f : store_.families()) families.push_back({f, library_.collections(f.id)});
  sendPage(c.msg, status,
           renderParentsLayout("星球", "collections", notice, error, renderCollectionsBody(families, tokenFor(c.msg))));
}

void ParentsCentre::collectionPage(Call& c, std::int64_t id, unsigned status, const std::string& notice,
                                   const std::string& error) {
  auto lc = library_.collection(id);
  if (!lc) {
    collectionsPage(c, 404, "", "没有这个星球，可能已经删除了");
    return;
  }
  auto family = store_.familyById(lc->c.familyId);
  // Fresh for each page. The same value goes to the script and to sendPage(), and the two must
  // match for the browser to run the script.
  const std::string nonce = randomHex(16);
  std::string body = renderCollectionBody(*lc, family ? family->settings.nickname : "", store_.episodes(id), tokenFor(c.msg),
                                          uploadLimit_) +
                     uploadScript(nonce);
  sendPage(c.msg, status, renderParentsLayout(lc->c.title, "collections", notice, error, body), nonce);
}

void ParentsCentre::reportPage(Call& c) {
  std::int64_t now = g_get_real_time() / 1000;
  // Fetches 15 days, one more than the 14 asked of the report. That is 1296000000 ms, and the LL
  // keeps the product in 64 bits.
  const std::int64_t from = now - 15LL * 24 * 3600 * 1000;
  std::vector<FamilyReport> reports;
  for (auto& f : store_.families())
    reports.push_back({f, buildWatchReport(library_.playEvents(f.id, from), library_.snapshots(f.id, from), now, 14,
                                           localDate)});
  sendPage(c.msg, 200, renderParentsLayout("观看报告", "report", "", "", renderReportBody(reports)));
}

void ParentsCentre::snapshotsPage(Call& c, unsigned status, const std::string& notice, const std::string& error) {
  sendPage(c.msg, status,
           renderParentsLayout("抓拍", "snapshots", notice, error,
                               renderSnapshotsBody(store_.recentSnapshots(500), tokenFor(c.msg))));
}

// Only reads: it gathers what a delete would take away and names the address that the confirming
// post goes to. The delete itself is in collectionAction() or episodeAction().
void ParentsCentre::deletePage(Call& c, bool collection, std::int64_t id) {
  DeletePreview p;
  p.collection = collection;
  std::vector<std::string> urls;
  if (collection) {
    auto lc = library_.collection(id);
    if (!lc) return collectionsPage(c, 404, "", "没有这个星球，可能已经删除了");
    p.title = lc->c.title;
    for (const auto& e : store_.episodes(id)) p.episodeTitles.push_back(e.title);
    urls = library_.filesOfCollection(id);
    p.action = "/admin/parent/collections/" + std::to_string(id) + "/delete";
    p.back = kCollectionsPage;
  } else {
    auto e = library_.episode(id);
    if (!e) return collectionsPage(c, 404, "", "没有这一集，可能已经删除了");
    auto lc = library_.collection(e->collectionId);
    p.title = e->title;
    p.episodeNumber = e->episodeNumber;
    p.collectionTitle = lc ? lc->c.title : "";
    urls = {e->coverUrl, e->resourceUrl};
    p.action = "/admin/parent/episodes/" + std::to_string(id) + "/delete";
    p.back = "/admin/parent/collections/" + std::to_string(e->collectionId);
  }
  // Only folders that would lose their last reference are counted, so the number on the page
  // leaves out files that another record still uses.
  for (const auto& folder : foldersFreedBy(urls, library_.referencedUrls()))
    p.files += countFiles(paths_.media + "/lib/" + folder);
  sendPage(c.msg, 200,
           renderParentsLayout(collection ? "删除星球" : "删除剧集", "collections", "", "", renderDeleteConfirmBody(p, tokenFor(c.msg))));
}

// Call this after the records are gone: the references are read at this moment, and a deleted
// record that still counted would keep its folder. If two episodes share a folder, deleting one
// leaves it and deleting the second removes it. Addresses outside the library have no folder and
// are skipped.
void ParentsCentre::removeUnreferenced(const std::vector<std::string>& storedUrls) {
  auto referenced = library_.referencedFolders();
  for (const auto& url : storedUrls) {
    auto folder = libraryFolderOf(url);
    if (folder && !referenced.count(*folder)) removeLibraryFilesOf(paths_, url);
  }
}

void ParentsCentre::collectionAction(Call& c, std::int64_t id, const std::string& action) {
  auto lc = library_.collection(id);
  if (!lc) return redirectWithResult(c.msg, kCollectionsPage, {"", "没有这个星球，可能已经删除了", "", {}});
  std::string back = "/admin/parent/collections/" + std::to_string(id);
  std::string list = "/admin/parent/collections";
  auto redirect = [&](const std::string& to, const char* done) {
    std::string location = to + "?done=" + done;
    soup_server_message_set_redirect(c.msg, 303, location.c_str());
  };
  if (action == "rename") {
    auto title = cleanTitle(c.form["title"]);
    if (!title) return redirectWithResult(c.msg, back, {"", "名称应为 1 到 60 个字", "", {}});
    library_.renameCollection(id, *title);
    redirect(back, "renamed");
  } else if (action == "ages") {
    std::string lo = c.form["ageMin"], hi = c.form["ageMax"];
    std::optional<std::pair<int, int>> ages;
    if (!lo.empty() || !hi.empty()) {
      // A single filled field stands for both ends: "3" and "" become "3-3", "" and "6" become
      // "6-6". With both empty this is skipped, and setAges() gets no range, which clears the
      // ages.
      ages = parseAgeRange((lo.empty() ? hi : lo) + "-" + (hi.empty() ? lo : hi));
      if (!ages) return redirectWithResult(c.msg, back, {"", "年龄应为 0 到 18 岁，且从小到大", "", {}});
    }
    library_.setAges(id, ages);
    redirect(back, "ages");
  } else if (action == "move-up" || action == "move-down") {
    library_.moveCollection(id, action == "move-up" ? -1 : 1);
    redirect(list, "moved");
  } else if (action == "hide" || action == "show") {
    library_.setHidden(id, action == "hide");
    redirect(list, action == "hide" ? "hidden" : "shown");
  } else if (action == "delete") {
    // A post without the confirmation changes nothing and is sent to the question page, whose form
    // supplies it.
    if (c.form["confirm"] != "yes") return soup_server_message_set_redirect(c.msg, 303, (back + "/delete").c_str());
    // deleteCollection() runs first and hands back the addresses its records used; the files
    // follow only after that.
    removeUnreferenced(library_.deleteCollection(id));
    redirect(list, "deleted");
  } else {
    redirectWithResult(c.msg, list, {"", "没有这个操作", "", {}});
  }
}

void ParentsCentre::episodeAction(Call& c, std::int64_t id, const std::string& action) {
  auto e = library_.episode(id);
  if (!e) return redirectWithResult(c.msg, kCollectionsPage, {"", "没有这一集，可能已经删除了", "", {}});
  // Taken from the record before the action, so the way back still holds once the episode is
  // deleted.
  std::string back = "/admin/parent/collections/" + std::to_string(e->collectionId);
  auto redirect = [&](const char* done) {
    std::string location = back + "?done=" + done;
    soup_server_message_set_redirect(c.msg, 303, location.c_str());
  };
  if (action == "rename") {
    auto title = cleanTitle(c.form["title"]);
    if (!title) return redirectWithResult(c.msg, back, {"", "名称应为 1 到 60 个字", "", {}});
    library_.renameEpisode(id, *title);
    redirect("renamed");
  } else if (action == "move-up" || action == "move-down") {
    library_.moveEpisode(id, action == "move-up" ? -1 : 1);
    redirect("moved");
  } else if (action == "delete") {
    if (c.form["confirm"] != "yes") {
      std::string question = "/admin/parent/episodes/" + std::to_string(id) + "/delete";
      return soup_server_message_set_redirect(c.msg, 303, question.c_str());
    }
    removeUnreferenced(library_.deleteEpisode(id));
    redirect("deleted");
  } else {
    redirectWithResult(c.msg, back, {"", "没有这个操作", "", {}});
  }
}

// Checks run from family to title, type and duplicate name, and nothing is written until all have
// passed. The same title may exist in another family, as the lookup is per family.
void ParentsCentre::createCollection(Call& c, std::int64_t familyId) {
  auto refuse = [&](const char* why) { redirectWithResult(c.msg, kCollectionsPage, {"", why, "", {}}); };
  if (!store_.familyById(familyId)) return refuse("没有这个家庭");
  auto title = cleanTitle(c.form["title"]);
  const std::string type = c.form["type"];
  if (!title) return refuse("名称应为 1 到 60 个字");
  if (type != "video" && type != "music" && type != "book") return refuse("类型应为视频、音乐或绘本");
  if (library_.collectionByTitle(familyId, *title)) return refuse("已经有同名的星球了");
  std::int64_t id = library_.createCollection(familyId, *title, type, std::nullopt, "");
  std::string location = "/admin/parent/collections/" + std::to_string(id) + "?done=created";
  soup_server_message_set_redirect(c.msg, 303, location.c_str());
}

void ParentsCentre::newPasscode(Call& c, std::int64_t familyId) {
  const std::string shown = "/admin/parent/passcode/" + std::to_string(familyId);
  auto refuse = [&](const char* why) { redirectWithResult(c.msg, shown, {"", why, "", familyId}); };
  auto family = store_.familyById(familyId);
  if (!family) return redirectWithResult(c.msg, "/admin/parent/families", {"", "没有这个家庭", "", {}});
  std::string typed = c.form["passcode"];
  // g_strstrip works in place and returns the pointer it was given, so the copy is freed correctly
  // by GCharPtr. " 1234 " becomes "1234", and a field of spaces counts as empty and leads to a
  // random passcode.
  GCharPtr trimmed(g_strstrip(g_strdup(typed.c_str())));
  typed = trimmed.get();
  if (!typed.empty()) {
    if (!isValidPasscode(typed)) return refuse("口令应为 4 到 8 位数字");
    // Only the hash is stored. The digits themselves live on in the result note alone, which is
    // how the next page can show them.
    if (!store_.setPasscode(familyId, passcodeHash_(typed), false)) return refuse("这个口令已被其他家庭使用，请换一个");
    return redirectWithResult(c.msg, shown, {"", "", typed, familyId});
  }
  // Returns 1 when the library was initialised before, so only a negative value is an error.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  for (int attempt = 0; attempt < 20; ++attempt) {
    // randombytes_uniform gives 0 to 899999 without bias, so the result runs from 100000 to
    // 999999: six digits with no leading zero. A passcode already in use makes setPasscode()
    // refuse, and another is drawn, up to 20 times.
    std::string digits = std::to_string(100000 + randombytes_uniform(900000));
    if (store_.setPasscode(familyId, passcodeHash_(digits), false))
      return redirectWithResult(c.msg, shown, {"", "", digits, familyId});
  }
  refuse("没能生成不重复的口令，请再试一次");
}

// The digits appear only if the family exists and the note is still there and holds some. A
// refusal's note has an error and no digits, and an expired one has neither; both get the other
// body, told apart by its flag.
void ParentsCentre::passcodePage(Call& c, std::int64_t familyId) {
  auto family = store_.familyById(familyId);
  auto note = resultOf(c.query);
  std::string error = note ? note->error : "";
  std::string body = family && note && !note->passcode.empty() ? renderPasscodeBody(*family, note->passcode)
                                                                 : renderPasscodeGoneBody(error.empty());
  sendPage(c.msg, family ? 200 : 404, renderParentsLayout("新口令", "families", "", family ? error : "没有这个家庭", body));
}

void ParentsCentre::startUpload(Call& c, std::int64_t collectionId, bool cover) {
  // Stealing takes the sink off the message without running its destroy function, so ownership
  // passes here. Every early return below then deletes the folder through the unique_ptr.
  auto* raw = static_cast<UploadSink*>(g_object_steal_data(G_OBJECT(c.msg), kSinkKey));
  std::unique_ptr<UploadSink> sink(raw);
  const std::string back = "/admin/parent/collections/" + std::to_string(collectionId);
  if (!sink) {
    // No early stage (should not happen): nothing was kept of the body.
    redirectWithResult(c.msg, back, {"", "上传没有收到文件", "", {}});
    return;
  }
  if (sink->refused) return;  // 413 already set
  auto lc = library_.collection(collectionId);
  if (!lc) return redirectWithResult(c.msg, kCollectionsPage, {"", "没有这个星球，可能已经删除了", "", {}});
  if (sink->failed) return redirectWithResult(c.msg, back, {"", "上传的文件没能存下来（磁盘满了？）", "", {}});
  sink->out.reset();  // flushes and closes
  auto job = std::make_unique<UploadJob>();
  job->centre = this;
  // The extra reference keeps the message alive while it is paused, even if the client leaves
  // before the worker ends.
  job->msg = GRef<SoupServerMessage>::adopt(SOUP_SERVER_MESSAGE(g_object_ref(c.msg)));
  job->sink = std::move(sink);
  const char* ct = soup_message_headers_get_one(soup_server_message_get_request_headers(c.msg), "Content-Type");
  job->contentType = ct ? ct : "";
  {
    std::int64_t period = g_get_real_time() / 1000 / kFormTokenPeriodMs;
    // Two periods are accepted so that a form opened just before a change still works: in period
    // 100, tokens of 100 and 99 pass. They are worked out here because the worker doesn't touch
    // the message.
    for (std::int64_t p : {period, period - 1}) job->csrf.push_back(formToken(credentialOf(c.msg), p, formSecret_));
  }
  job->type = lc->c.type;
  job->cover = cover;
  job->collectionId = collectionId;
  job->familyId = lc->c.familyId;
  job->paths = paths_;
  job->gone = GRef<GCancellable>::adopt(g_cancellable_new());
  job->budget.ceilingSeconds = toolCeiling_;
  job->budget.cancellable = job->gone.get();
  job->watch = watchClientLeaving(c.msg, job->gone.get());
  // Lets this handler return without an answer. Every path from here must reach finishUpload(),
  // which unpauses the message.
  soup_server_message_pause(c.msg);
  // Runs the job on a worker, then finishes it on this (the main) thread.
  struct Holder {
    // The callback moves the job out, leaving this empty; the holder itself goes when the task is
    // freed.
    std::unique_ptr<UploadJob> job;
  };
  auto* holder = new Holder{std::move(job)};
  // The callback runs on the main loop, so store, library and message are used only from there. No
  // cancellable is given to the task: cancelling stops the conversions through the budget, and
  // finishUpload() still runs.
  auto task = GRef<GTask>::adopt(g_task_new(nullptr, nullptr,
                        [](GObject*, GAsyncResult* result, gpointer) {
                          auto* h = static_cast<Holder*>(g_task_get_task_data(G_TASK(result)));
                          ParentsCentre* centre = h->job->centre;
                          centre->finishUpload(std::move(h->job));
                        },
                        nullptr));
  g_task_set_task_data(task.get(), holder, [](gpointer p) { delete static_cast<Holder*>(p); });
  g_task_run_in_thread(task.get(), [](GTask* t, gpointer, gpointer data, GCancellable*) {
    static_cast<Holder*>(data)->job->work();
    g_task_return_boolean(t, TRUE);
  });
}

// Runs on the worker thread, reading the saved body part by part into files and then converting
// them. It touches only the job and answers nobody: an early return leaves status and error for
// finishUpload().
void ParentsCentre::UploadJob::work() {
  auto file = GRef<GFile>::adopt(g_file_new_for_path(sink->bodyPath.c_str()));
  auto in = GRef<GFileInputStream>::adopt(g_file_read(file.get(), nullptr, nullptr));
  auto boundary = formBoundary(contentType.c_str());
  if (!in || !boundary) {
    status = 400;
    error = "上传的表单不对";
    return;
  }
  MultipartReader reader(G_INPUT_STREAM(in.get()), *boundary);
  std::vector<ReceivedFile> files;
  bool csrfSeen = false;
  // The index counts skipped parts too, so it is unique within the form and can name the received
  // files.
  for (int index = 0;; ++index) {
    auto part = reader.next();
    if (!part) break;
    if (index == 0) {
      // The token comes first (it is the form's first field), before any file is kept.
      std::string value;
      // Stops after 128 bytes, so an oversized first field can't fill memory; a stopped read is
      // treated like a wrong token.
      bool ok = reader.read([&](std::string_view piece) {
        value.append(piece);
        return value.size() <= 128;
      });
      if (!ok || part->name != "csrf" ||
          std::none_of(csrf.begin(), csrf.end(), [&](const std::string& t) { return constantTimeEquals(value, t); })) {
        status = 403;
        error = "页面已过期，请刷新后再试";
        return;
      }
      csrfSeen = true;
      continue;
    }
    if (part->name != "file" || !part->fileName || part->fileName->empty()) continue;  // skipped by next()
    // The name on disk comes from the index and not from the browser: a file in the third part is
    // stored as "in-2". The sent name is kept for messages, sorting and staging.
    ReceivedFile received{sink->folder + "/in-" + std::to_string(index), displayName(part->fileName->c_str())};
    auto target = GRef<GFile>::adopt(g_file_new_for_path(received.path.c_str()));
    auto out = GRef<GFileOutputStream>::adopt(g_file_create(target.get(), G_FILE_CREATE_PRIVATE, nullptr, nullptr));
    bool written = out && reader.read([&](std::string_view piece) {
      return g_output_stream_write_all(G_OUTPUT_STREAM(out.get()), piece.data(), piece.size(), nullptr, nullptr,
                                       nullptr) != FALSE;
    });
    // Close is checked as well, because a full disk may show only then. reader.failed() separates
    // a broken form (400) from a failed write (500).
    if (!written || !g_output_stream_close(G_OUTPUT_STREAM(out.get()), nullptr, nullptr)) {
      status = reader.failed() ? 400 : 500;
      error = reader.failed() ? "上传的表单不对" : "上传的文件没能存下来";
      return;
    }
    files.push_back(std::move(received));
  }
  if (reader.failed()) {
    status = 400;
    error = "上传的表单不对";
    return;
  }
  // The body is no longer needed: its space goes back before converting.
  g_unlink(sink->bodyPath.c_str());
  // Reached only by a form without a single part, since a first part either proves the token or
  // returns above.
  if (!csrfSeen) {
    status = 403;
    error = "页面已过期，请刷新后再试";
    return;
  }
  if (files.empty()) {
    status = 400;
    error = "没有收到文件";
    return;
  }
  // Browsers send files in an order of their own, so they are sorted by the number parsed from the
  // name together with the name itself. Files with equal keys keep the order they were sent in.
  std::stable_sort(files.begin(), files.end(), [](const ReceivedFile& a, const ReceivedFile& b) {
    return episodeKeyLess({parseEpisodeName(a.name).number, a.name}, {parseEpisodeName(b.name).number, b.name});
  });
  if (cover) {
    std::string why;
    budget.label = files.front().name;
    // A cover needs one picture, so only the first file after sorting is used and others are
    // ignored.
    coverFolder = stageCover(files.front().path, paths, budget, why);
    if (!coverFolder) {
      status = 400;
      error = why;
    }
    return;
  }
  for (const auto& f : files) {
    budget.label = f.name;
    auto r = stageEpisode(f.path, f.name, type, false, paths, budget, nullptr);
    // Each received file goes as soon as it is staged, so a long batch doesn't hold all originals
    // and all results on disk together.
    g_unlink(f.path.c_str());
    if (r.episode) staged.push_back(std::move(*r.episode));
    else refused.emplace_back(f.name, r.error);
  }
}

// Back on the main thread, this turns the worker's results into library records and the answer.
// Everything staged has to end up either committed or discarded.
void ParentsCentre::finishUpload(std::unique_ptr<UploadJob> job) {
  // The watch goes first, so that the source no longer peeks at a socket which is about to carry
  // the answer and the next request.
  job->watch.reset();
  Call c{job->msg.get(), "POST", {}, {}};
  soup_server_message_unpause(job->msg.get());
  auto discard = [&] { discardStaged(job->staged, job->coverFolder); };
  const std::string back = "/admin/parent/collections/" + std::to_string(job->collectionId);
  // Read again because conversion can take long, and the collection may have been deleted or
  // renamed meanwhile.
  auto lc = library_.collection(job->collectionId);
  if (!lc) {
    discard();
    return redirectWithResult(c.msg, kCollectionsPage, {"", "没有这个星球，可能已经删除了", "", {}});
  }
  if (!job->error.empty()) {
    discard();
    // A refused token changed nothing and is answered as such; every other outcome is a result page.
    if (job->status == 403) return collectionsPage(c, 403, "", job->error);
    return redirectWithResult(c.msg, back, {"", job->error, "", {}});
  }
  CommitTarget target;
  target.familyId = job->familyId;
  target.collectionId = job->collectionId;
  target.title = lc->c.title;
  target.type = lc->c.type;
  target.coverFolder = job->coverFolder;
  CommitResult result;
  try {
    // Serves both kinds of upload: a cover arrives with a coverFolder and no staged episodes, an
    // episode upload the other way round. If it throws, what was staged is discarded and the
    // reason is shown.
    result = commitEpisodes(library_, paths_, target, job->staged);
  } catch (const std::exception& e) {
    discard();
    return redirectWithResult(c.msg, back, {"", std::string("保存失败：") + e.what(), "", {}});
  }
  if (job->cover) {
    std::string location = "/admin/parent/collections/" + std::to_string(job->collectionId) + "?done=cover";
    soup_server_message_set_redirect(job->msg.get(), 303, location.c_str());
    return;
  }
  std::string notice = "已添加 " + std::to_string(result.added.size()) + " 集";
  if (!result.duplicates.empty()) notice += "，" + std::to_string(result.duplicates.size()) + " 个已经有了";
  std::string error;
  // The heading appears once and entries are joined by "；", giving "无法导入：a（…）；b（…）". Notice and
  // error can both be set, as some files may be added while others are refused.
  for (const auto& [name, why] : job->refused) error += (error.empty() ? "无法导入：" : "；") + name + "（" + why + "）";
  redirectWithResult(c.msg, back, {notice, error, "", {}});
}

} // namespace fs
