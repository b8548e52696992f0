/*
 * Derives the application's directories from the executable path, the XDG base directories, an
 * identifier and a program name. The first two tests pass fixed values to app_paths and compare
 * whole paths, while the last one asks the running process.
 */
#include "app/paths.h"

#include <gtest/gtest.h>

using shell::app_paths;
using shell::XdgDirs;

TEST(AppPaths, PerUserDirectoriesAreNamedAfterTheIdentifier) {
  const XdgDirs xdg{"/home/kid/.local/share", "/home/kid/.config", "/home/kid/.cache"};
  const auto p = app_paths("/opt/pavoli/pavoli-kids", xdg, "com.pavoli.kids", "pavoli-kids");
  EXPECT_EQ(p.app_data, "/home/kid/.local/share/com.pavoli.kids");
  EXPECT_EQ(p.app_local_data, "/home/kid/.local/share/com.pavoli.kids");
  EXPECT_EQ(p.app_config, "/home/kid/.config/com.pavoli.kids");
  EXPECT_EQ(p.app_cache, "/home/kid/.cache/com.pavoli.kids");
  EXPECT_EQ(p.exe_dir, "/opt/pavoli");
}

TEST(AppPaths, ResourcesOfAnInstalledExecutableLiveUnderLib) {
  const XdgDirs xdg{"/d", "/c", "/k"};
  // An executable in a directory called bin gets its resources from the lib directory beside it,
  // under the program name; elsewhere they lie next to the executable.
  struct Case {
    const char* exe;
    const char* resources;
  } cases[] = {
      {"/usr/bin/pavoli-kids", "/usr/lib/pavoli-kids"},
      {"/usr/local/bin/pavoli-kids", "/usr/local/lib/pavoli-kids"},
      {"/work/build/pavoli-kids", "/work/build"},
      {"/bin/pavoli-kids", "/lib/pavoli-kids"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app_paths(c.exe, xdg, "com.pavoli.kids", "pavoli-kids").resource_dir, c.resources) << c.exe;
}

TEST(AppPaths, CurrentProcessUsesTheXdgDirectories) {
  // Depends on the real environment, so only the parts that do not vary with it are checked.
  const auto p = shell::current_app_paths();
  EXPECT_TRUE(p.exe_dir.is_absolute());
  EXPECT_EQ(p.app_cache.filename(), "com.pavoli.kids");
  EXPECT_EQ(p.app_config.filename(), "com.pavoli.kids");
}
