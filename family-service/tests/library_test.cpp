/*
 * Edits collections and episodes through Library and then checks the result both there and through
 * Store, which reads the same temporary database. The first test follows one collection through
 * moving, hiding, filling and deleting, so its steps depend on their order. The second does the
 * same for episode numbers, which must stay 1, 2, 3 without gaps.
 */
#include "store/library.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

using namespace fs;

namespace {
class LibraryTest : public ::testing::Test {
protected:
  void SetUp() override {
    char* dir = g_dir_make_tmp("family-library-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    store_ = std::make_unique<Store>(dir_ + "/family.db");
    lib_ = std::make_unique<Library>(*store_);
    family_ = store_->createFamily(FamilySettings{}, "hash-a", false);
  }
  // Both objects go before the files do, the Library first because it was built on the Store. The
  // directory can only be removed once empty, so the database's two side files are unlinked too;
  // failures to unlink are ignored.
  void TearDown() override {
    lib_.reset();
    store_.reset();
    for (const char* f : {"/family.db", "/family.db-wal", "/family.db-shm"}) g_unlink((dir_ + f).c_str());
    g_rmdir(dir_.c_str());
  }
  std::vector<std::string> titles() {
    std::vector<std::string> out;
    for (const auto& c : lib_->collections(family_)) out.push_back(c.c.title);
    return out;
  }
  std::vector<std::pair<std::string, std::int64_t>> episodes(std::int64_t collection) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& e : store_->episodes(collection)) out.emplace_back(e.title, e.episodeNumber);
    return out;
  }
  std::string dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Library> lib_;
  std::int64_t family_ = 0;
};
} // namespace

TEST_F(LibraryTest, OrderHidingAndDeletingReachTheKidsQueries) {
  auto a = lib_->createCollection(family_, "A", "video", std::nullopt, "");
  auto b = lib_->createCollection(family_, "B b", "video", std::make_pair(3, 5), "{media}/media/lib/00aa/cover.jpg");
  auto c = lib_->createCollection(family_, "B b", "music", std::nullopt, "");
  EXPECT_EQ(lib_->collection(c)->c.slug, "b-b-2");  // slugs stay unique
  // Moving by -1 swaps c with b before it. Both bear the same title, so the titles alone look the
  // same before and after, and only the id check shows the move.
  EXPECT_TRUE(lib_->moveCollection(c, -1));
  EXPECT_EQ(titles(), (std::vector<std::string>{"A", "B b", "B b"}));
  EXPECT_EQ(lib_->collections(family_)[1].c.id, c);
  EXPECT_FALSE(lib_->moveCollection(a, -1));  // already first

  auto version = store_->contentVersion();
  lib_->setHidden(b, true);
  EXPECT_NE(store_->contentVersion(), version);  // cached lists are rebuilt
  // A hidden collection still takes new episodes; the family's queries just don't find them until
  // it is shown again.
  auto e = lib_->appendEpisode(b, {"e1", "video", "", "{media}/media/lib/00bb/media.mp4", 5.0, "h1", std::nullopt, ""});
  EXPECT_EQ(store_->collections(family_, std::nullopt).size(), 2u);
  EXPECT_FALSE(store_->collectionBySlug(family_, "b-b"));
  EXPECT_FALSE(store_->episodeForFamily(family_, e));
  lib_->setHidden(b, false);
  EXPECT_TRUE(store_->episodeForFamily(family_, e));

  EXPECT_TRUE(lib_->hasContent(b, "h1"));
  EXPECT_FALSE(lib_->hasContent(a, "h1"));
  // The folder is the path part after lib: 00aa comes from b's cover and 00bb from the episode's
  // media. Empty covers add nothing.
  EXPECT_EQ(lib_->referencedFolders(), (std::set<std::string>{"00aa", "00bb"}));
  // The returned list is not filtered, so whoever removes the files must expect empty paths in it.
  auto files = lib_->deleteCollection(b);
  EXPECT_EQ(files.size(), 3u);  // its cover, the episode's (empty) cover and media
  EXPECT_FALSE(store_->episodeForFamily(family_, e));
  EXPECT_TRUE(lib_->referencedFolders().empty());
}

TEST_F(LibraryTest, EpisodesKeepTheirNumbersInOrderAfterMovesAndDeletes) {
  auto c = lib_->createCollection(family_, "C", "video", std::nullopt, "");
  std::vector<std::int64_t> ids;
  for (const char* t : {"one", "two", "three"})
    ids.push_back(lib_->appendEpisode(c, {t, "video", "", "", std::nullopt, t, std::nullopt, ""}));
  // Numbers are dealt out again on a move: three goes from 3 to 2 and two from 2 to 3. That makes
  // ids[1] the last one below.
  EXPECT_TRUE(lib_->moveEpisode(ids[2], -1));
  EXPECT_EQ(episodes(c), (std::vector<std::pair<std::string, std::int64_t>>{{"one", 1}, {"three", 2}, {"two", 3}}));
  EXPECT_FALSE(lib_->moveEpisode(ids[1], 1));  // already last
  // Deleting number 1 closes the gap, so the next append gets 3 and not 4.
  lib_->deleteEpisode(ids[0]);
  EXPECT_EQ(episodes(c), (std::vector<std::pair<std::string, std::int64_t>>{{"three", 1}, {"two", 2}}));
  lib_->appendEpisode(c, {"four", "video", "", "", std::nullopt, "four", std::nullopt, ""});
  EXPECT_EQ(episodes(c).back(), (std::pair<std::string, std::int64_t>{"four", 3}));
}
