/*
 * Checks that nonces written to a NonceLog are still there when the same file is opened by a
 * second one.
 */
#include "api/nonce_log.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

#include <algorithm>

using namespace fs;

TEST(NonceLog, KeepsTheWindowsNoncesAcrossAReopen) {
  char* raw = g_dir_make_tmp("family-nonces-XXXXXX", nullptr);
  ASSERT_NE(raw, nullptr);
  const std::string dir = raw;
  g_free(raw);
  const std::string path = dir + "/nonces.db";
  {
    NonceLog log(path);
    log.add("a", {"1", "t"}, 2000, 1000);
    log.add("b", {"1", "t"}, 1200, 1000);
    log.add("a", {"2", "login"}, 2500, 1000);  // the same nonce again: one row, the later time
  }
  {
    NonceLog log(path);
    auto kept = log.load(1500);  // "b" may be forgotten by now
    // At 1500 the entry timed 2500 is kept and the one timed 1200 is left out; at 3000 neither
    // remains.
    EXPECT_EQ(kept, (std::vector<NonceLog::Kept>{{"a", {"2", "login"}, 2500}}));
    EXPECT_TRUE(log.load(3000).empty());
  }
  for (const char* f : {"/nonces.db", "/nonces.db-wal", "/nonces.db-shm"}) g_unlink((dir + f).c_str());
  g_rmdir(dir.c_str());
}
