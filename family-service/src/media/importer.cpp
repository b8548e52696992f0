/*
 * Turns source files into episodes of a library collection in two stages. Staging checks and
 * hashes one file, copies or converts it and makes its cover in a private folder; committing
 * renames those folders into the library and writes their rows inside one database transaction,
 * renaming them back if anything throws. Folders pass between the stages as plain paths in
 * StagedEpisode, so whoever staged them must either commit or discard them. A locked lease file
 * per process marks its staging folders as in use, and the sweep that follows a commit clears what
 * ended processes and replaced covers left behind.
 */
#include "media/importer.h"

#include "api/signing.h"
#include "app/glib_extra.h"
#include "media/media_tools.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <stdexcept>

namespace fs {

namespace {

std::string stagingRoot(const DataPaths& paths) { return paths.root + "/staging"; }
std::string leaseRoot(const DataPaths& paths) { return paths.root + "/leases"; }
std::string libraryRoot(const DataPaths& paths) { return paths.media + "/lib"; }

// A process's lease on its staging folders: "<id>.lease" under leases/, locked (flock)
// for as long as the process lives; its folders are named "<id>-<random>". The kernel
// lets go of the lock when the process ends, however it ends, so a sweep can tell a
// crashed owner's folders from a live one's without process ids (which a container's
// next service, again process 1, would share with its crashed predecessor).
const std::string& stagingLease(const std::string& root) {
  static std::mutex mutex;
  static std::map<std::string, std::string> ids;  // lease folder -> lease id (the lock is held for good)
  // The mutex covers the whole acquisition, so two threads staging at once share one lease instead
  // of each taking their own.
  std::lock_guard<std::mutex> lock(mutex);
  if (auto it = ids.find(root); it != ids.end()) return it->second;
  g_mkdir_with_parents(root.c_str(), 0700);
  std::string id = randomHex(8);
  // Locked under a name no sweep looks at, then renamed: a sweep never sees it unlocked.
  std::string taking = root + "/." + id + ".taking";
  // O_CLOEXEC matters here: a flock belongs to the open file description, so a tool that inherited
  // this descriptor could keep the lease locked after the service has ended.
  int fd = g_open(taking.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0 || flock(fd, LOCK_EX | LOCK_NB) != 0 || g_rename(taking.c_str(), (root + "/" + id + ".lease").c_str()) != 0) {
    if (fd >= 0) close(fd);
    g_unlink(taking.c_str());
    throw std::runtime_error("cannot take a lease on " + root);
  }
  return ids.emplace(root, id).first->second;  // fd stays open: the lease lasts the process
}

// Removes the staging folders whose owner has ended (its lease is no longer locked), and
// folders that have no lease at all.
std::vector<std::string> namesIn(const std::string& folder) {
  std::vector<std::string> names;
  if (GDir* raw = g_dir_open(folder.c_str(), 0, nullptr)) {
    while (const char* n = g_dir_read_name(raw)) names.emplace_back(n);
    g_dir_close(raw);
  }
  return names;
}

void sweepStaging(const std::string& root, const std::string& leases) {
  // Staging folders are listed before the leases. An owner takes its lease before it makes a
  // folder, so a folder seen here already had its lease; in the other order, a process starting
  // between the two listings would look like one without a lease.
  std::vector<std::string> names = namesIn(root);
  std::map<std::string, int> held;  // lease id -> fd of a lock taken over from an ended owner, or -1 if live
  for (const auto& n : namesIn(leases)) {
    if (!g_str_has_suffix(n.c_str(), ".lease")) continue;
    int fd = g_open((leases + "/" + n).c_str(), O_RDWR | O_CLOEXEC, 0);
    // This also fails for the process's own lease, because flock treats a second open of the file
    // as a separate holder. Its own folders therefore count as live.
    if (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // The lock taken over stays held until the folders are gone, so a second sweep running
      // meanwhile sees this owner as live and keeps away. Cutting 6 characters drops ".lease".
      held[n.substr(0, n.size() - 6)] = fd;
    } else {
      if (fd >= 0) close(fd);
      held[n.substr(0, n.size() - 6)] = -1;
    }
  }
  for (const auto& n : names) {
    // The part before the first dash is the lease id: "ab12-cd34" looks up "ab12". A name without
    // a dash is looked up whole.
    auto it = held.find(n.substr(0, n.find('-')));
    if (it == held.end() || it->second >= 0) removeTree(root + "/" + n);
  }
  for (const auto& [id, fd] : held) {
    if (fd < 0) continue;
    // Unlinked while still locked, so the name is gone before another sweep could lock it.
    g_unlink((leases + "/" + id + ".lease").c_str());
    close(fd);
  }
}

std::string baseName(const std::string& path) {
  GCharPtr b(g_path_get_basename(path.c_str()));
  return b.get();
}

bool copyFile(const std::string& from, const std::string& to, std::string& error) {
  auto src = GRef<GFile>::adopt(g_file_new_for_path(from.c_str()));
  auto dst = GRef<GFile>::adopt(g_file_new_for_path(to.c_str()));
  GErrorOut err;
  if (g_file_copy(src.get(), dst.get(), G_FILE_COPY_OVERWRITE, nullptr, nullptr, nullptr, err.out())) return true;
  error = std::string("无法复制文件：") + err.message();
  return false;
}

} // namespace

void discardStaged(const std::vector<StagedEpisode>& staged, const std::optional<std::string>& coverFolder) {
  for (const auto& e : staged) removeTree(e.folder);
  if (coverFolder) removeTree(*coverFolder);
}

void removeTree(const std::string& path) {
  GStatBuf st;
  // lstat rather than stat: a symbolic link is unlinked itself, and the folder it points to is
  // left alone.
  if (g_lstat(path.c_str(), &st) != 0) return;
  if (S_ISDIR(st.st_mode)) {
    if (GDir* raw = g_dir_open(path.c_str(), 0, nullptr)) {
      // The names are collected and the directory closed before descending, so entries are not
      // deleted under an open listing and a deep tree does not hold one descriptor per level.
      std::vector<std::string> names;
      while (const char* n = g_dir_read_name(raw)) names.emplace_back(n);
      g_dir_close(raw);
      for (const auto& n : names) removeTree(path + "/" + n);
    }
    g_rmdir(path.c_str());
  } else {
    g_unlink(path.c_str());
  }
}

std::string newStagingFolder(const DataPaths& paths) {
  std::string root = stagingRoot(paths);
  g_mkdir_with_parents(root.c_str(), 0700);
  // stagingLease() runs before the folder is made. That order is what lets sweepStaging() treat a
  // folder without a lease as abandoned.
  std::string folder = root + "/" + stagingLease(leaseRoot(paths)) + "-" + randomHex(8);
  if (g_mkdir(folder.c_str(), 0700) != 0) throw std::runtime_error("cannot create staging folder " + folder);
  return folder;
}

StageResult stageEpisode(const std::string& source, const std::string& displayName, const std::string& type,
                         bool hls, const DataPaths& paths, const ToolBudget& budget,
                         const std::function<void(int)>& onPercent) {
  StageResult r;
  GStatBuf st;
  if (g_stat(source.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || g_access(source.c_str(), R_OK) != 0) {
    r.error = "文件读不了";
    return r;
  }
  // The hash is of the source's bytes, not of the converted result, so the same file is recognised
  // as a duplicate in commitEpisodes() whatever conversion it went through.
  auto hash = fileSha256(source);
  if (!hash) {
    r.error = "文件读不了";
    return r;
  }
  // Title and order come from displayName, while the checks and tools work on source; the two
  // names may differ.
  auto named = parseEpisodeName(displayName);
  if (named.title.empty()) {
    r.error = "文件名里有控制字符，不能做标题";
    return r;
  }
  StagedEpisode e;
  e.sourceName = displayName;
  e.title = named.title;
  e.key = {named.number, displayName};
  e.contentHash = *hash;
  e.folder = newStagingFolder(paths);
  // From here on the folder exists, so refusals go through this helper, which removes it. The
  // returns above it have nothing to clean up.
  auto fail = [&](const std::string& why) {
    removeTree(e.folder);
    r.error = why;
    return r;
  };

  if (type == "book") {
    if (!looksLikePdf(fileHead(source, 8))) return fail("不是 PDF 文件");
    std::string error;
    // Rendering the page also tests that the PDF opens, before the copy is made. The tool adds
    // ".png" to the prefix, hence cover.png below.
    if (!pdfFirstPage(source, e.folder + "/cover", budget, error)) return fail(error);
    e.mediaType = "pdf";
    e.resourceFile = "book.pdf";
    e.coverFile = "cover.png";
    if (!copyFile(source, e.folder + "/" + e.resourceFile, error)) return fail(error);
    if (onPercent) onPercent(100);
    r.episode = std::move(e);
    return r;
  }

  std::string error;
  auto info = probeMedia(source, budget, error);
  if (!info) return fail("不是能播放的媒体文件（" + error + "）");
  MediaPlan plan = planMedia(type, *info);
  if (plan.action == MediaAction::Refuse) return fail(plan.reason);
  e.mediaType = plan.mediaType;
  e.duration = info->duration;
  if (type == "music") {
    // Tags know better than file names: "01 - track01" is "小星星" of track 1.
    if (auto tagged = fitTitle(info->tagTitle)) e.title = *tagged;
    if (info->tagTrack) e.key.number = info->tagTrack;
    if (auto album = fitTitle(info->tagAlbum)) e.album = *album;
  }
  e.action = plan.action;
  const bool asHls = hls && type == "video";
  // Only the recorded action changes. convertMedia() is still given plan with Copy, which is how
  // it knows to copy the streams into segments rather than encode them.
  if (asHls && plan.action == MediaAction::Copy) e.action = MediaAction::Remux;  // streams copied into segments
  e.resourceFile = asHls ? "index.m3u8" : "media." + plan.extension;
  std::string target = e.folder + "/" + e.resourceFile;
  if (plan.action == MediaAction::Copy && !asHls) {
    if (!copyFile(source, target, error)) return fail(error);
    if (onPercent) onPercent(100);
  } else if (!convertMedia(source, target, plan, asHls, info->duration, budget, onPercent, error)) {
    return fail(error);
  }
  // The cover: a frame at 10 % of a video, embedded art of music.
  std::string cover = e.folder + "/cover.jpg";
  // A cover that cannot be made does not refuse the episode: coverFile stays empty, and error is
  // not passed on.
  if (type == "video") {
    if (videoFrame(source, cover, *info->duration * 0.1, budget, error)) e.coverFile = "cover.jpg";
  } else if (info->coverArt()) {
    if (firstPicture(source, cover, budget, error)) e.coverFile = "cover.jpg";
  }
  r.episode = std::move(e);
  return r;
}

std::optional<std::string> stageCover(const std::string& image, const DataPaths& paths, const ToolBudget& budget,
                                      std::string& error) {
  std::string folder = newStagingFolder(paths);
  std::string why;
  // The tool's message goes into a separate string so that it can be wrapped in the caller's
  // error.
  if (!firstPicture(image, folder + "/cover.jpg", budget, why)) {
    removeTree(folder);
    error = "封面不能用（" + why + "）";
    return std::nullopt;
  }
  return folder;
}

namespace {

// A collection without a cover of its own shows its first episode's: when
// it has none, or one taken from an episode that is no longer the first.
void takeFirstEpisodeCover(Library& library, std::int64_t collectionId) {
  auto current = library.collection(collectionId);
  auto episodes = library.store().episodes(collectionId);
  if (!current || episodes.empty()) return;
  std::string first;
  // A collection cover that matches no episode's was set on its own and is kept. With episode
  // covers "", "a" and "b", first becomes "a"; a collection showing "b" then changes to "a", while
  // one showing "x" keeps it.
  bool fromEpisode = current->c.coverUrl.empty();
  for (const auto& e : episodes) {
    if (first.empty()) first = e.coverUrl;
    if (!e.coverUrl.empty() && e.coverUrl == current->c.coverUrl) fromEpisode = true;
  }
  if (fromEpisode && !first.empty() && first != current->c.coverUrl) library.setCover(collectionId, first);
}

} // namespace

CommitResult commitEpisodes(Library& library, const DataPaths& paths, const CommitTarget& target,
                            const std::vector<StagedEpisode>& staged) {
  CommitResult result;
  std::string lib = libraryRoot(paths);
  if (g_mkdir_with_parents(lib.c_str(), 0700) != 0) throw std::runtime_error("cannot create " + lib);
  // Records each finished rename so that the catch block can undo exactly those.
  std::vector<std::pair<std::string, std::string>> moved;  // staged -> library
  auto moveIn = [&](const std::string& folder) {
    std::string name = randomHex(16);
    std::string to = lib + "/" + name;
    // A rename cannot cross file systems, so staging and library must lie on the same one;
    // otherwise this throws and the commit is undone.
    if (g_rename(folder.c_str(), to.c_str()) != 0) throw std::runtime_error("cannot move " + folder + " to " + to);
    moved.emplace_back(folder, to);
    return name;
  };
  auto url = [](const std::string& name, const std::string& file) {
    return file.empty() ? std::string() : std::string(kLibraryUrlPrefix) + name + "/" + file;
  };
  std::vector<std::string> unused;
  try {
    db::Transaction tx(library.store().database());
    std::optional<LibraryCollection> existing;
    if (target.collectionId) existing = library.collection(*target.collectionId);
    else existing = library.collectionByTitle(target.familyId, target.title);
    // Checked before the first folder is moved, so a type mismatch has no renames to undo.
    if (existing && existing->c.type != target.type)
      throw std::runtime_error("「" + target.title + "」已经是另一种类型的星球");
    std::string coverUrl;
    if (target.coverFolder) coverUrl = url(moveIn(*target.coverFolder), "cover.jpg");
    std::int64_t collectionId = 0;
    if (existing) {
      collectionId = existing->c.id;
      if (!coverUrl.empty()) library.setCover(collectionId, coverUrl);  // the old one is swept below
    } else {
      collectionId = library.createCollection(target.familyId, target.title, target.type, target.ages, coverUrl);
      result.createdCollection = true;
    }
    result.collectionId = collectionId;
    // In order, so that equal keys keep the order they came in.
    std::vector<const StagedEpisode*> ordered;
    for (const auto& e : staged) ordered.push_back(&e);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const StagedEpisode* a, const StagedEpisode* b) { return episodeKeyLess(a->key, b->key); });
    // Folders in first, so that a track without art can take its album's.
    std::vector<std::pair<const StagedEpisode*, std::string>> fresh;  // with its library folder
    std::map<std::string, std::string> albumCovers;
    std::string firstCover;
    for (const StagedEpisode* e : ordered) {
      if (library.hasContent(collectionId, e->contentHash)) {
        result.duplicates.push_back(e->sourceName);
        // Only noted here and deleted after the commit, because a later failure must hand every
        // staged folder back to the caller.
        unused.push_back(e->folder);
        continue;
      }
      std::string name = moveIn(e->folder);
      std::string cover = url(name, e->coverFile);
      // emplace keeps the first cover found for an album, so in episode order the earliest track
      // with art supplies it.
      if (!cover.empty() && !e->album.empty()) albumCovers.emplace(e->album, cover);
      if (firstCover.empty()) firstCover = cover;
      fresh.emplace_back(e, std::move(name));
    }
    // Read again, because a cover may have been set or the collection created just above.
    auto current = library.collection(collectionId);
    const std::string collectionCover =
        current && !current->c.coverUrl.empty() ? current->c.coverUrl : firstCover;
    for (const auto& [e, name] : fresh) {
      NewEpisode row{e->title, e->mediaType, url(name, e->coverFile), url(name, e->resourceFile), e->duration,
                     e->contentHash, e->key.number, e->key.name};
      // An audio track without art takes its album's cover, else the collection's. The URL then
      // points into another episode's folder, so that folder is shared by several rows.
      if (row.coverUrl.empty() && e->mediaType == "audio") {
        auto album = albumCovers.find(e->album);
        row.coverUrl = !e->album.empty() && album != albumCovers.end() ? album->second : collectionCover;
      }
      std::vector<EpisodeKey> keys;
      // Reloaded for each episode, since the previous one changed the order, and read before
      // appendEpisode() so that the new row is not compared with itself. With episodes 1, 2 and 4
      // present, a new 3 goes to place 2, counted from zero.
      for (auto& [id, key] : library.episodeKeys(collectionId)) keys.push_back(std::move(key));
      std::int64_t id = library.appendEpisode(collectionId, row);
      library.placeEpisode(id, placeAmong(keys, e->key));
      result.added.push_back(e->sourceName);
    }
    // Runs after the placing, because which cover comes first depends on the final order.
    takeFirstEpisodeCover(library, collectionId);
    if (existing && target.ages) library.setAges(collectionId, target.ages);
    tx.commit();
  } catch (...) {
    // tx has already been destroyed uncommitted when this handler runs. The renames lie outside
    // the database, so they are undone by hand, last one first.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) g_rename(it->second.c_str(), it->first.c_str());
    throw;
  }
  for (const auto& f : unused) removeTree(f);
  sweepLibrary(library, paths);
  return result;
}

void sweepLibrary(Library& library, const DataPaths& paths) {
  // Staging folders of processes that have ended.
  sweepStaging(stagingRoot(paths), leaseRoot(paths));
  // Library folders no row refers to, once they are a minute old (another
  // process may be between moving a folder in and committing its row).
  std::string lib = libraryRoot(paths);
  GDir* raw = g_dir_open(lib.c_str(), 0, nullptr);
  if (!raw) return;
  std::vector<std::string> names;
  while (const char* n = g_dir_read_name(raw)) names.emplace_back(n);
  g_dir_close(raw);
  // Queried after the folders are listed, so a row committed between the two steps still protects
  // its folder.
  auto referenced = library.referencedFolders();
  gint64 now = g_get_real_time() / G_USEC_PER_SEC;
  for (const auto& n : names) {
    if (referenced.count(n)) continue;
    GStatBuf st;
    std::string path = lib + "/" + n;
    // The change time is used because common Linux file systems refresh it on a rename, which
    // makes it the moment the folder moved in. At 59 seconds a folder stays, at 60 it goes.
    if (g_lstat(path.c_str(), &st) == 0 && now - st.st_ctime >= 60) removeTree(path);
  }
}

void removeLibraryFilesOf(const DataPaths& paths, const std::string& storedUrl) {
  // The whole folder goes, media and cover alike, though the URL names one file in it. Other
  // tracks may borrow that cover (see commitEpisodes).
  if (auto folder = libraryFolderOf(storedUrl)) removeTree(libraryRoot(paths) + "/" + *folder);
}

std::vector<std::string> expandInputs(const std::vector<std::string>& inputs, std::vector<std::string>& missing) {
  std::vector<std::string> files;
  for (const auto& in : inputs) {
    GStatBuf st;
    if (g_stat(in.c_str(), &st) != 0) {
      missing.push_back(in);
    } else if (S_ISDIR(st.st_mode)) {
      GDir* raw = g_dir_open(in.c_str(), 0, nullptr);
      if (!raw) {
        missing.push_back(in);
        continue;
      }
      while (const char* n = g_dir_read_name(raw)) {
        if (n[0] == '.') continue;
        std::string path = in + "/" + n;
        // Subfolders fail this test, so a folder is expanded one level deep.
        if (g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR)) files.push_back(path);
      }
      g_dir_close(raw);
    } else {
      files.push_back(in);
    }
  }
  auto key = [](const std::string& path) {
    std::string name = baseName(path);
    return EpisodeKey{parseEpisodeName(name).number, name};
  };
  // Sorting is by file name across all inputs, not folder by folder: "b/EP1.mp4" comes before
  // "a/EP2.mp4". Equal names from different folders are settled by the whole path.
  std::stable_sort(files.begin(), files.end(), [&](const std::string& a, const std::string& b) {
    EpisodeKey ka = key(a), kb = key(b);
    if (episodeKeyLess(ka, kb)) return true;
    if (episodeKeyLess(kb, ka)) return false;
    return naturalLess(a, b);
  });
  return files;
}

} // namespace fs
