/*
 * Exercises the parents' settings form, the admin page's HTML and the release answers as plain
 * functions, without a server or database. A submitted form is a map of field names to text, a
 * page is rendered from a hand-filled data struct, and releases start as JSON text. The refusal
 * cases each change one field of a form that passes, so a failure points at that field. The
 * release cases run parseReleases first and then ask the other functions for answers from the list
 * it returns.
 */
#include "parents/admin_page.h"
#include "api/releases.h"

#include <gtest/gtest.h>

using namespace fs;

namespace {
// A form that passes, returned by value so that each test alters its own copy. The spaces around
// the nickname are there to be trimmed, and the two empty values stand for boxes left blank.
std::map<std::string, std::string> form() {
  return {{"nickname", " 豆豆 "}, {"dailyPlayMinutes", "30"}, {"screenDistanceEnabled", "on"},
          {"screenDistanceApp", "30"}, {"screenDistancePad", ""}, {"screenDistancePc", "50"},
          {"snapshotEnabled", "on"}, {"snapshotMaxPerEvent", "2"}, {"passcode", ""}};
}
} // namespace

TEST(ParentsPage, ReadsTheFamilyForm) {
  auto r = parseFamilyForm(form());
  // ASSERT ends the test here on failure, because the next lines dereference the optional.
  ASSERT_TRUE(r.settings) << r.error;
  EXPECT_EQ(r.settings->nickname, "豆豆");
  EXPECT_EQ(r.settings->dailyPlayMinutes, 30);
  EXPECT_TRUE(r.settings->screenDistanceEnabled);
  EXPECT_EQ(r.settings->screenDistancePad, 0);  // empty = built-in default
  EXPECT_EQ(r.settings->snapshotEnabled, 1);
  // A blank passcode box yields no new passcode, not an empty one.
  EXPECT_FALSE(r.newPasscode);

  // Browsers leave an unticked checkbox out of the submission, so an absent key has to read as
  // off. Erasing the keys models that.
  auto off = form();
  off.erase("screenDistanceEnabled");
  off.erase("snapshotEnabled");
  off["passcode"] = " 2468 ";
  auto r2 = parseFamilyForm(off);
  ASSERT_TRUE(r2.settings);
  EXPECT_FALSE(r2.settings->screenDistanceEnabled);
  EXPECT_EQ(r2.settings->snapshotEnabled, 0);
  EXPECT_EQ(r2.newPasscode, "2468");
}

TEST(ParentsPage, RefusesBadValues) {
  // 601 minutes and 4 snapshots probe the upper limits. Four digits pass as a passcode in the test
  // above, while three and nine are refused here. The long nickname is 21 characters, or 63 bytes.
  const std::pair<const char*, const char*> bad[] = {
      {"dailyPlayMinutes", "-1"}, {"dailyPlayMinutes", "601"}, {"dailyPlayMinutes", "1e3"},
      {"screenDistanceApp", "abc"}, {"snapshotMaxPerEvent", "4"}, {"passcode", "123"},
      {"passcode", "123456789"}, {"passcode", "12a4"}, {"passcode", "' OR 1=1"},
      {"nickname", "一二三四五六七八九十一二三四五六七八九十一"}, {"nickname", "a\x01"},
  };
  for (auto [field, value] : bad) {
    auto f = form();
    f[field] = value;
    auto r = parseFamilyForm(f);
    EXPECT_FALSE(r.settings) << field << "=" << value;
    EXPECT_FALSE(r.error.empty());
  }
}

TEST(ParentsPage, EscapesEverythingItShows) {
  AdminPageData d;
  Family f;
  f.id = 1;
  // Holds both kinds of quote as well as tags, since the same value can end up in element text or
  // inside an attribute.
  f.settings.nickname = "<script>alert(1)</script>\"'";
  d.families.push_back(f);
  ActivityEntry a;
  a.familyNickname = f.settings.nickname;
  a.action = "<img src=x>";
  a.collectionTitle = "<b>t</b>";
  a.clientType = "\"><svg>";
  d.activity.push_back(a);
  Snapshot s;
  s.id = 3;
  s.kind = "<i>k</i>";
  s.deviceClass = "<u>";
  d.snapshots.push_back(s);
  // Starts with a quote and a bracket, which would close an attribute and its tag if written out
  // raw.
  d.csrfToken = "\"><csrf>";
  d.error = "<err>";
  std::string html = renderAdminPage(d);
  // The search covers the whole page, so a plain <script>, <svg> or <u> in the page's own markup
  // would fail this too.
  for (const char* raw : {"<script>", "<img src=x>", "<b>t</b>", "<svg>", "<i>k</i>", "<u>", "<err>", "<csrf>"})
    EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  // Shows that the nickname is still displayed, escaped, and was not simply dropped. The match
  // stops before the single quote, leaving its escaped spelling open.
  EXPECT_NE(html.find("&lt;script&gt;alert(1)&lt;/script&gt;&quot;"), std::string::npos);
  EXPECT_NE(html.find("/admin/parent/snapshots/3"), std::string::npos);
}

TEST(Releases, VersionsAndFeed) {
  // A leading V is ignored and an absent part counts as 0.
  EXPECT_EQ(compareVersions("V1.2", "1.2.0"), 0);
  // Parts compare as numbers: 10 is above 9, though as text it would sort below.
  EXPECT_EQ(compareVersions("1.10.0", "1.9.9"), 1);
  EXPECT_EQ(compareVersions("1.2.0-beta", "1.2.0"), 0);
  EXPECT_EQ(compareVersions("0.1.31", "0.1.40"), -1);

  EXPECT_TRUE(parseReleases("not json").empty());
  EXPECT_EQ(versionsAnswer({}).dump(), R"({"latest":{}})");
  auto releases = parseReleases(R"({"releases":[
    {"target":"linux-x86_64","version":"0.1.32","url":"u1","signature":"s1"},
    {"target":"linux-x86_64","version":"0.1.40","url":"u2","signature":"s2","notes":"n","pub_date":"2024-01-01T00:00:00Z"},
    {"target":"linux-aarch64","version":"0.2.0","url":"u3","signature":"s3"},
    {"target":"android","version":"1.0.0","url":"apk"},
    {"version":"9.9.9"}]})");
  // Five entries go in; the last has no target and is dropped. The android one has no signature
  // but stays.
  ASSERT_EQ(releases.size(), 4u);
  auto v = versionsAnswer(releases);
  EXPECT_EQ(v["latest"]["linux-x86_64"]["version"], "0.1.40");
  EXPECT_FALSE(v["latest"]["linux-x86_64"].contains("signature"));
  EXPECT_EQ(v["latest"]["linux-aarch64"]["version"], "0.2.0");
  EXPECT_EQ((*mobileRelease(releases, "android"))["url"], "apk");
  EXPECT_FALSE(mobileRelease(releases, "ios"));
  auto feed = feedAnswer(releases, "linux", "x86_64", "0.1.31");
  ASSERT_TRUE(feed);
  EXPECT_EQ((*feed)["version"], "0.1.40");
  EXPECT_EQ((*feed)["signature"], "s2");
  EXPECT_EQ((*feed)["pub_date"], "2024-01-01T00:00:00Z");
  // Already on the newest version, so there is nothing to offer.
  EXPECT_FALSE(feedAnswer(releases, "linux", "x86_64", "0.1.40"));
  EXPECT_FALSE(feedAnswer(releases, "windows", "x86_64", "0.0.1"));
}

// What the release tool publishes: one entry per package kind.
TEST(Releases, FeedListsThePackageKindsOfTheNewestVersion) {
  // The x86_64x entry shares the beginning of the wanted target and has the highest version, so
  // matching by bare prefix would wrongly offer 9.0.0.
  auto releases = parseReleases(R"({"releases":[
    {"target":"linux-x86_64-deb","version":"0.1.32","url":"d1","signature":"sd1"},
    {"target":"linux-x86_64-deb","version":"0.1.33","url":"d2","signature":"sd2","notes":"n"},
    {"target":"linux-x86_64-rpm","version":"0.1.33","url":"r2","signature":"sr2"},
    {"target":"linux-x86_64-appimage","version":"0.1.32","url":"a1","signature":"sa1"},
    {"target":"linux-x86_64x-deb","version":"9.0.0","url":"x","signature":"x"},
    {"target":"linux-aarch64-deb","version":"0.2.0","url":"arm","signature":"s"}]})");
  auto feed = feedAnswer(releases, "linux", "x86_64", "0.1.31");
  ASSERT_TRUE(feed);
  // Only kinds at the newest version, 0.1.33, are listed, so the appimage at 0.1.32 is left out.
  // The exact text is compared, so an extra field fails.
  EXPECT_EQ(feed->dump(), R"({"notes":"n","platforms":{"linux-x86_64-deb":{"signature":"sd2","url":"d2"},)"
                          R"("linux-x86_64-rpm":{"signature":"sr2","url":"r2"}},"version":"0.1.33"})");
  EXPECT_FALSE(feedAnswer(releases, "linux", "x86_64", "0.1.33"));
  // The page sees each kind's newest version.
  auto v = versionsAnswer(releases);
  EXPECT_EQ(v["latest"]["linux-x86_64-deb"]["version"], "0.1.33");
  EXPECT_EQ(v["latest"]["linux-x86_64-appimage"]["version"], "0.1.32");
}

TEST(ParentsPage, ListsABookReadWithItsPagesAndTime) {
  AdminPageData d;
  // 290 seconds is 4 min 50 s and shows as 5 minutes, so minutes are not cut off; 45 seconds stays
  // in seconds. Zero pages is a value and still printed.
  for (auto [pages, seconds] : {std::pair{12, 290}, std::pair{0, 45}}) {
    ActivityEntry a;
    a.action = "read";
    a.pagesTurned = pages;
    a.seconds = seconds;
    a.collectionTitle = "小熊绘本";
    d.activity.push_back(a);
  }
  std::string html = renderAdminPage(d);
  EXPECT_NE(html.find("阅读 12 页 · 5 分钟"), std::string::npos);
  EXPECT_NE(html.find("阅读 0 页 · 45 秒"), std::string::npos);
}
