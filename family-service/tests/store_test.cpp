/*
 * Exercises the store against a real SQLite file, and the database wrapper under it against
 * in-memory databases. The fixture gives each store test a new temporary directory and two
 * families, so a test can write as one family and check that the other sees nothing. Times are
 * passed in as plain numbers, which lets expiry be tested at the exact boundary without waiting.
 */
#include "store/store.h"

#include "app/glib_extra.h"

#include <glib/gstdio.h>
#include <gtest/gtest.h>

using namespace fs;

namespace {
class StoreTest : public ::testing::Test {
protected:
  // The path is copied into dir_ before g_free, since g_dir_make_tmp hands over memory the caller
  // must release. The two families get different passcode hashes, "hash-a" and "hash-b", which the
  // passcode test relies on.
  void SetUp() override {
    char* dir = g_dir_make_tmp("family-store-XXXXXX", nullptr);
    ASSERT_NE(dir, nullptr);
    dir_ = dir;
    g_free(dir);
    store_ = std::make_unique<Store>(dir_ + "/family.db");
    family_ = store_->createFamily(FamilySettings{}, "hash-a", false);
    other_ = store_->createFamily(FamilySettings{}, "hash-b", false);
  }
  // The store is reset first, so that its database is closed before the files are unlinked. The
  // -wal and -shm files are SQLite's companions in write-ahead mode; g_rmdir removes only an empty
  // directory, so one left behind would keep the directory too.
  void TearDown() override {
    store_.reset();
    for (const char* f : {"/family.db", "/family.db-wal", "/family.db-shm"}) g_unlink((dir_ + f).c_str());
    g_rmdir(dir_.c_str());
  }
  std::int64_t addCollection(std::int64_t family, const std::string& slug) {
    Collection c;
    c.familyId = family;
    c.slug = slug;
    c.title = slug;
    c.type = "video";
    return store_->addCollection(c, 1);
  }
  std::string dir_;
  std::unique_ptr<Store> store_;
  std::int64_t family_ = 0, other_ = 0;
};
} // namespace

TEST_F(StoreTest, SlugsAreMatchedAsValuesNotAsSql) {
  addCollection(family_, "bobo-bear");
  // The quotes would change the query if the slug were pasted into it, and the two "%" slugs would
  // match if it were compared with LIKE. The real slug must still be found afterwards, which also
  // shows that the table survived.
  for (const char* slug : {"' OR '1'='1", "bobo-bear' --", "%", "bobo%", "\"; DROP TABLE collections; --"})
    EXPECT_FALSE(store_->collectionBySlug(family_, slug)) << slug;
  EXPECT_TRUE(store_->collectionBySlug(family_, "bobo-bear"));
  EXPECT_EQ(store_->collections(family_, std::string("video' OR '1'='1")).size(), 0u);
  // No type means no filter, so the one collection comes back.
  EXPECT_EQ(store_->collections(family_, std::nullopt).size(), 1u);
}

TEST_F(StoreTest, FamiliesSeeOnlyTheirOwnRecords) {
  auto mine = addCollection(family_, "mine");
  Episode e;
  e.collectionId = mine;
  e.episodeNumber = 1;
  e.title = "one";
  e.mediaType = "video";
  auto episode = store_->addEpisode(e, 1);
  EXPECT_FALSE(store_->collectionBySlug(other_, "mine"));
  EXPECT_FALSE(store_->episodeForFamily(other_, episode));
  EXPECT_TRUE(store_->episodeForFamily(family_, episode));
  EXPECT_FALSE(store_->collectionBelongsTo(mine, other_));
  EXPECT_EQ(store_->collectionBySlug(family_, "mine")->episodeCount, 1);
}

// The expiry time is exclusive: a token that ends at 1000 works at 999 and is refused at 1000. The
// lookup at time 0 after the cleanup shows that the row is gone, because a stored token would
// still be valid then.
TEST_F(StoreTest, TokensExpire) {
  store_->addToken("t1", family_, 1000);
  EXPECT_EQ(store_->familyForToken("t1", 999), family_);
  EXPECT_FALSE(store_->familyForToken("t1", 1000));
  EXPECT_FALSE(store_->familyForToken("unknown", 0));
  store_->forgetExpiredTokens(1000);
  EXPECT_FALSE(store_->familyForToken("t1", 0));
}

TEST_F(StoreTest, PasscodesAreUniqueAcrossFamilies) {
  // "hash-b" already belongs to the other family, so the change is refused. Once "hash-c" is
  // taken, the old "hash-a" no longer leads to any family.
  EXPECT_FALSE(store_->setPasscode(family_, "hash-b", false));
  EXPECT_TRUE(store_->setPasscode(family_, "hash-c", false));
  EXPECT_EQ(store_->familyByPasscodeHash("hash-c")->id, family_);
  EXPECT_FALSE(store_->familyByPasscodeHash("hash-a"));
}

TEST_F(StoreTest, UploadTicketsAreSingleUseAndSnapshotsReportedOnce) {
  store_->addTicket(family_, "snapshots/1/x.jpg", "tok", 5000, "name.jpg");
  auto t = store_->ticketByTokenHash("tok");
  ASSERT_TRUE(t);
  EXPECT_FALSE(store_->ticketByKey(other_, "snapshots/1/x.jpg"));
  // The first use returns true and the second false, so a caller has to check the result before
  // accepting an upload.
  EXPECT_TRUE(store_->useTicket(t->id, 10));
  EXPECT_FALSE(store_->useTicket(t->id, 11));
  Snapshot s;
  s.familyId = family_;
  s.key = "snapshots/1/x.jpg";
  s.kind = "remind";
  s.deviceClass = "pc";
  s.storedName = "name.jpg";
  EXPECT_TRUE(store_->addSnapshot(s));
  EXPECT_FALSE(store_->addSnapshot(s));
  EXPECT_EQ(store_->recentSnapshots(10).size(), 1u);
}

TEST_F(StoreTest, RefusesADatabaseFromANewerVersion) {
  store_.reset();
  {
    // The inner block closes this connection before the store opens the same file.
    db::Database d(dir_ + "/family.db");
    d.setUserVersion(99);
  }
  EXPECT_THROW(Store(dir_ + "/family.db"), db::Error);
}

TEST(Database, BindChecksTheParameterIndex) {
  db::Database d(":memory:");
  // SQL parameters count from 1, so with a single one both 0 and 2 are out of range. Result
  // columns count from 0, hence text(0) below.
  auto s = d.prepare("SELECT ?1");
  EXPECT_THROW(s.bind(0, 1), db::Error);
  EXPECT_THROW(s.bind(2, 1), db::Error);
  s.bind(1, std::string_view("x"));
  ASSERT_TRUE(s.next());
  EXPECT_EQ(s.text(0), "x");
}

TEST(Database, TransactionRollsBackUnlessCommitted) {
  db::Database d(":memory:");
  d.exec("CREATE TABLE t (v INTEGER)");
  {
    // Nothing commits tx, so leaving the block undoes the insert and the count is 0.
    db::Transaction tx(d);
    d.exec("INSERT INTO t VALUES (1)");
  }
  auto count = d.prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.next());
  EXPECT_EQ(count.int64(0), 0);
}

TEST_F(StoreTest, DeviceCalibrationsAreOnePerFamilyAndDeviceTheLatestWins) {
  DeviceCalibration c;
  c.familyId = family_;
  c.deviceId = "living-room";
  c.deviceClass = "pc";
  c.calibrated = true;
  c.calibratedAt = "2026-12-18T10:00:00.000Z";
  c.who = "child";
  c.reportedAt = 1000;
  store_->setDeviceCalibration(c);
  c.calibrated = false;
  c.who = "";
  c.reportedAt = 2000;
  store_->setDeviceCalibration(c);  // reset on the same device
  c.familyId = other_;
  c.calibrated = true;
  c.who = "adult";
  store_->setDeviceCalibration(c);  // the same id in another family is another row
  // Three writes leave two rows: the second replaced the first, and the third differs in its
  // family. The checks by index also expect the first family's row to come first.
  auto all = store_->deviceCalibrations();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].familyId, family_);
  EXPECT_FALSE(all[0].calibrated);
  EXPECT_EQ(all[0].reportedAt, 2000);
  EXPECT_EQ(all[1].familyId, other_);
  EXPECT_EQ(all[1].who, "adult");
}
