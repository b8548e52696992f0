/*
 * Adds media files to one collection of one family in two phases. Each file is first hashed,
 * checked for duplicates and staged on its own, so a refused file does not stop the others; the
 * staged episodes are then committed together, along with the cover and age range. Arguments,
 * settings, database, family and cover are checked before the first file is staged, since
 * conversion is the slow part. Names and messages pass through printableName before they reach the
 * terminal. Refusals are collected on the way, listed at the end, and turn the exit status into 1.
 */
#include "app/import_command.h"

#include "app/glib_extra.h"
#include "app/settings.h"
#include "media/importer.h"
#include "media/media_tools.h"

#include <glib.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <set>

namespace fs {

namespace {

constexpr const char* kImportUsage =
    "usage: family-service import --settings FILE --data DIR --family ID_OR_NICKNAME --title TITLE\n"
    "                             --type video|music|book [--ages MIN-MAX] [--cover IMAGE] [--hls] [--] PATH...\n"
    "  adds the files (and the files in the folders) as episodes of the family's collection TITLE,\n"
    "  made when missing; files already in it are skipped\n";

int usage(const std::string& message) {
  std::fprintf(stderr, "family-service import: %s\n%s", printableName(message).c_str(), kImportUsage);
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "family-service import: %s\n", printableName(message).c_str());
  return 1;
}

// An id match wins over a nickname match, so the loop runs on after a nickname fits in case a
// later family has that id. With "12", a family nicknamed 12 is returned unless some family has
// the id 12. Among equal nicknames the first in the store's order is taken; no match gives an
// empty result.
std::optional<Family> findFamily(Store& store, const std::string& idOrNickname) {
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(idOrNickname.data(), idOrNickname.data() + idOrNickname.size(), id);
  // The whole text has to parse as a number: "12a" stops at the a, so it is compared as a nickname
  // alone.
  const bool numeric = ec == std::errc() && end == idOrNickname.data() + idOrNickname.size();
  std::optional<Family> byNickname;
  for (auto& f : store.families()) {
    if (numeric && f.id == id) return f;
    if (f.settings.nickname == idOrNickname && !byNickname) byNickname = f;
  }
  return byNickname;
}

// One line per file: rewritten in place with the percent on a terminal.
class Progress {
public:
  Progress() : tty_(isatty(STDOUT_FILENO) != 0) {}
  void percent(std::size_t i, std::size_t n, const std::string& name, int pct) {
    // An unchanged percent is not redrawn. When stdout is not a terminal no percent is printed at
    // all, so a log gets one line per file, from done().
    if (!tty_ || pct == last_) return;
    last_ = pct;
    std::printf("\r\033[K[%zu/%zu] %s  %d%%", i, n, printableName(name).c_str(), pct);
    std::fflush(stdout);
  }
  void done(std::size_t i, std::size_t n, const std::string& name, const std::string& what) {
    // Forgets the last percent, so the next file's opening 0% is drawn even if this one ended on
    // 0.
    last_ = -1;
    std::printf("%s[%zu/%zu] %s  %s\n", tty_ ? "\r\033[K" : "", i, n, printableName(name).c_str(),
                printableName(what).c_str());
    std::fflush(stdout);
  }

private:
  bool tty_;
  int last_ = -1;
};

} // namespace

int runImportCommand(int argc, char** argv) {
  std::string settingsPath, dataDir, family, title, type, agesText, cover;
  bool hls = false;
  std::vector<std::string> inputs;
  bool optionsDone = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // An empty word counts as a path. A lone "-" does not: it is refused below as an unknown
    // option unless "--" came before it.
    if (optionsDone || a.empty() || a[0] != '-') {
      inputs.push_back(a);
      continue;
    }
    if (a == "--") {
      optionsDone = true;
    } else if (a == "--hls") {
      hls = true;
    } else if (a == "--help" || a == "-h") {
      std::fputs(kImportUsage, stdout);
      return 0;
    } else if (a == "--settings" || a == "--data" || a == "--family" || a == "--title" || a == "--type" ||
               a == "--ages" || a == "--cover") {
      if (i + 1 >= argc) return usage(a + " needs a value");
      std::string v = argv[++i];
      if (a == "--settings") settingsPath = v;
      else if (a == "--data") dataDir = v;
      else if (a == "--family") family = v;
      else if (a == "--title") title = v;
      else if (a == "--type") type = v;
      else if (a == "--ages") agesText = v;
      else cover = v;
    } else {
      return usage("unknown option " + a + " (put \"--\" before file names that start with \"-\")");
    }
  }
  if (settingsPath.empty() || dataDir.empty() || family.empty() || title.empty() || type.empty())
    return usage("--settings, --data, --family, --title and --type are required");
  if (type != "video" && type != "music" && type != "book") return usage("--type must be video, music or book");
  if (auto clean = cleanTitle(title)) title = *clean;
  else return usage("--title must be text of 1 to 60 characters");
  std::optional<std::pair<int, int>> ages;
  // Without --ages the range stays empty, which the commit condition below reads as no change of
  // ages asked for.
  if (!agesText.empty() && !(ages = parseAgeRange(agesText))) return usage("--ages must look like 3-5 (0 to 18)");
  if (inputs.empty()) return usage("no files or folders to import");

  auto loaded = loadSettingsFile(settingsPath);
  if (!loaded.settings) return fail(loaded.error);
  DataPaths paths = DataPaths::under(dataDir);
  // Checked before the store is opened, so a mistyped --data ends with this message.
  if (!g_file_test(paths.database.c_str(), G_FILE_TEST_IS_REGULAR))
    return fail("no family database in " + dataDir + " (start the service with it first)");

  try {
    Store store(paths.database);
    Library library(store);
    auto owner = findFamily(store, family);
    if (!owner) return fail("no family with the id or nickname " + family);
    sweepLibrary(library, paths);

    std::vector<std::string> missing;
    auto files = expandInputs(inputs, missing);
    ToolBudget budget;
    budget.ceilingSeconds = loaded.settings->mediaToolMaxSeconds;
    std::optional<std::string> coverFolder;
    if (!cover.empty()) {
      std::string error;
      budget.label = cover;
      // The cover is staged before the files, so an unusable image ends the import before time is
      // spent converting episodes.
      coverFolder = stageCover(cover, paths, budget, error);
      if (!coverFolder) return fail(printableName(cover) + ": " + error);
    }
    auto existing = library.collectionByTitle(owner->id, title);
    // A collection holds one type: importing with --type music into an existing video collection
    // ends here with status 1.
    if (existing && existing->c.type != type)
      return fail("the collection " + title + " is a " + existing->c.type + " collection");

    Progress progress;
    std::vector<StagedEpisode> staged;
    std::vector<std::pair<std::string, std::string>> refused;
    // Paths that could not be found count as refused files: the rest are still imported, but the
    // exit status becomes 1.
    for (const auto& m : missing) refused.emplace_back(printableName(m), "文件或文件夹不存在或读不了");
    std::set<std::string> seen;
    std::size_t skipped = 0;
    const std::size_t n = files.size();
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& file = files[i];
      GCharPtr base(g_path_get_basename(file.c_str()));
      GCharPtr shown(g_filename_display_name(base.get()));
      const std::string name = shown.get();
      const std::string printed = printableName(name);
      auto hash = fileSha256(file);
      // Duplicates are found by content, not by name: seen covers files staged earlier in this
      // run, hasContent those already in the collection. A file that could not be hashed skips
      // this test and goes on to stageEpisode.
      if (hash && (seen.count(*hash) || (existing && library.hasContent(existing->c.id, *hash)))) {
        ++skipped;
        progress.done(i + 1, n, printed, "already there, skipped");
        continue;
      }
      progress.percent(i + 1, n, printed, 0);
      budget.label = name;
      auto r = stageEpisode(file, name, type, hls, paths, budget,
                            [&](int pct) { progress.percent(i + 1, n, printed, pct); });
      if (!r.episode) {
        refused.emplace_back(printed, r.error);
        progress.done(i + 1, n, printed, "refused: " + r.error);
        continue;
      }
      seen.insert(r.episode->contentHash);
      const char* how = r.episode->action == MediaAction::Copy        ? "copied"
                        : r.episode->action == MediaAction::Remux     ? "repackaged"
                                                                      : "converted";
      progress.done(i + 1, n, printed, std::string("ok (") + how + ")");
      staged.push_back(std::move(*r.episode));
    }

    CommitTarget target;
    target.familyId = owner->id;
    target.title = title;
    target.type = type;
    target.ages = ages;
    target.coverFolder = coverFolder;
    CommitResult result;
    // Even with no new episode, a given cover or age range is still committed. If there is none of
    // the three, the commit is skipped and the summary below reports 0 added.
    if (!staged.empty() || coverFolder || ages) {
      try {
        result = commitEpisodes(library, paths, target, staged);
      } catch (...) {
        // Staged files are not yet part of the library, so they are discarded when the commit
        // throws; the outer catch then prints the reason and returns 1.
        discardStaged(staged, coverFolder);
        throw;
      }
    }
    // The commit can find duplicates of its own, and they count as skipped too. Of 5 files with 1
    // skipped in the loop, 1 refused and 1 duplicate at commit, the summary says 2 added, 2
    // already there, 1 refused.
    skipped += result.duplicates.size();
    std::printf("%s \"%s\": %zu added, %zu already there, %zu refused\n",
                result.createdCollection ? "new collection" : "collection", printableName(title).c_str(), result.added.size(),
                skipped, refused.size());
    for (const auto& [name, why] : refused)
      std::printf("  refused: %s: %s\n", printableName(name).c_str(), printableName(why).c_str());
    std::fflush(stdout);
    return refused.empty() ? 0 : 1;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

} // namespace fs
