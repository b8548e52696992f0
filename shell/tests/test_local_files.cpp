/*
 * Builds a real folder tree on disk and asks resolve_local_file which paths may be served from it.
 * SetUp creates files inside and outside the scope, links between them and a FIFO, then derives
 * the scope from the application's paths; the tests turn those paths into URIs and expect either a
 * canonical file or a refusal with a reason. The tree is made anew for each test, so one test can
 * delete parts of it without affecting the next.
 */
#include "assets/local_files.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace shell;
namespace fs = std::filesystem;

namespace {

// A scratch tree: the executable's folder, the per-user folders, and files
// outside the scope that hostile paths try to reach.
class LocalFiles : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side apart; a tree left under the same
    // id is removed first.
    root = fs::temp_directory_path() / ("pavoli-local-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path outside = root / "outside";
    paths = app_paths(root / "exe" / "pavoli-kids", {root / "data", root / "config", root / "cache"},
                      "com.pavoli.kids", "pavoli-kids");
    // The last folder's name begins with the complete application id, so a comparison of paths as
    // plain text, rather than by whole components, would take it for part of the data folder.
    for (const auto& d : {outside, paths.exe_dir / "assets" / "custom-models", paths.app_data / "sub",
                          paths.app_config, paths.app_cache, root / "data" / "com.pavoli.kids-evil"})
      fs::create_directories(d);
    write(outside / "secret.txt", "secret");
    write(paths.exe_dir / "assets" / "custom-models" / "m.bin", "model");
    write(paths.app_data / "ok.txt", "ok");
    write(paths.app_data / "with space.txt", "space");
    write(paths.app_data / "sub" / "deep.txt", "deep");
    write(paths.app_config / "settings.json", "{}");
    write(paths.app_cache / ".cookies", "cookie");
    write(root / "data" / "com.pavoli.kids-evil" / "x.txt", "evil");
    // One link leads out directly, one through a folder and one in two steps; "link-in" stays
    // inside and must keep working.
    fs::create_symlink(outside / "secret.txt", paths.app_data / "link-out");
    fs::create_symlink(outside, paths.app_data / "dir-link-out");
    fs::create_symlink(paths.app_data / "link-out", paths.app_data / "chain");
    fs::create_symlink(paths.app_data / "ok.txt", paths.app_data / "link-in");
    // A FIFO exists inside the scope but is no regular file, and opening one for reading can block
    // until a writer appears.
    ASSERT_EQ(::mkfifo((paths.app_data / "fifo").c_str(), 0600), 0);
    scope = local_file_scope(paths);
  }
  void TearDown() override { fs::remove_all(root); }
  static void write(const fs::path& p, const std::string& s) { std::ofstream(p) << s; }
  // Nothing is escaped here, so the tests can append escapes, queries and dot segments exactly as
  // they want them seen.
  std::string uri(const fs::path& p) const { return "pavoli-file://localhost" + p.string(); }

  fs::path root;
  AppPaths paths;
  LocalFileScope scope;
};

} // namespace

TEST_F(LocalFiles, ScopePatternsExpandToTheirDirectories) {
  // The list holds folders that were not created, such as custom-models under app_data. The cache
  // folder has no entry, which is why its cookie file is refused below.
  ASSERT_EQ(scope.roots.size(), 7u);
  EXPECT_EQ(scope.roots[0], paths.resource_dir);
  EXPECT_EQ(scope.roots[1], paths.exe_dir);
  EXPECT_EQ(scope.roots[2], paths.exe_dir / "assets" / "custom-models");
  EXPECT_EQ(scope.roots[3], paths.app_data);
  EXPECT_EQ(scope.roots[4], paths.app_data / "custom-models");
  EXPECT_EQ(scope.roots[5], paths.app_config);
  EXPECT_EQ(scope.roots[6], paths.app_local_data);
}

TEST_F(LocalFiles, FilesInsideTheScopeAreServed) {
  // A query and a fragment are dropped, "%20" becomes a space, a link gives its target, and a
  // plain absolute path works without the scheme.
  const std::pair<std::string, fs::path> cases[] = {
      {uri(paths.app_data / "ok.txt"), paths.app_data / "ok.txt"},
      {uri(paths.app_data / "sub" / "deep.txt") + "?v=1#x", paths.app_data / "sub" / "deep.txt"},
      {uri(paths.app_data) + "/with%20space.txt", paths.app_data / "with space.txt"},
      {uri(paths.app_data / "link-in"), paths.app_data / "ok.txt"},
      {uri(paths.exe_dir / "assets" / "custom-models" / "m.bin"), paths.exe_dir / "assets" / "custom-models" / "m.bin"},
      {uri(paths.app_config / "settings.json"), paths.app_config / "settings.json"},
      {(paths.app_data / "ok.txt").string(), paths.app_data / "ok.txt"},
  };
  for (const auto& [in, file] : cases) {
    const auto d = resolve_local_file(in, scope);
    ASSERT_TRUE(d) << in << ": " << d.refusal;
    // The temporary folder may itself be reached through a link, so the expected path is made
    // canonical too.
    EXPECT_EQ(*d.file, fs::canonical(file)) << in;
  }
}

TEST_F(LocalFiles, HostilePathsAreRefused) {
  const std::string data = uri(paths.app_data);
  using namespace std::string_literals;
  // Dot segments are refused even where they would stay inside, as in "/sub/../ok.txt". The
  // escaped forms hide the dots, the slashes or both; "%252e" is still "%2e" after one decoding.
  // The NUL case needs the string suffix, since a plain literal would end at "ok.txt" and name a
  // servable file.
  const std::string cases[] = {
      "pavoli-file://localhost/etc/passwd",
      data + "/../../outside/secret.txt",
      data + "/sub/../ok.txt",
      data + "/sub/..",
      data + "/./ok.txt",
      data + "/%2e%2e/%2e%2e/outside/secret.txt",
      data + "/%2E%2E%2F%2E%2E%2Foutside%2Fsecret.txt",
      data + "/..%2f..%2foutside/secret.txt",
      data + "/%252e%252e/%252e%252e/outside/secret.txt",
      data + "/ok.txt%2500",
      data + "/ok.txt%00.png",
      data + "/ok.txt\0.png"s,
      data + "/bad%zzescape",
      data + "/link-out",
      data + "/chain",
      data + "/dir-link-out/secret.txt",
      data + "/missing.txt",
      data + "/sub",
      data + "/fifo",
      uri(root / "data" / "com.pavoli.kids-evil" / "x.txt"),
      uri(paths.app_cache / ".cookies"),
      uri(root / "outside" / "secret.txt"),
      "pavoli-file://localhost/%2Fetc%2Fpasswd",
      "pavoli-file://localhost//etc/passwd",
      "pavoli-file://localhost/proc/self/root/etc/passwd",
      "pavoli-file://localhost",
      "pavoli-file://localhost?" + (paths.app_data / "ok.txt").string(),
      "ok.txt",
      "",
  };
  static_assert(std::size(cases) >= 20);
  for (const auto& c : cases) {
    const auto d = resolve_local_file(c, scope);
    EXPECT_FALSE(d) << c << " was served as " << d.file.value_or("");
    // A refusal must carry a reason, not just lack a file.
    EXPECT_FALSE(d.refusal.empty()) << c;
  }
}

TEST_F(LocalFiles, MissingScopeDirectoriesMatchNothing) {
  // The scope was built while this folder existed, so a root that vanishes later must refuse its
  // own paths without disturbing the others.
  fs::remove_all(paths.app_config);
  EXPECT_FALSE(resolve_local_file(uri(paths.app_config / "settings.json"), scope));
  EXPECT_TRUE(resolve_local_file(uri(paths.app_data / "ok.txt"), scope));
}
