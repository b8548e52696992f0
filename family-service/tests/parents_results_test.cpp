/*
 * Covers what the parents' pages show around an action: the note left for the page that follows,
 * the preview before a deletion and the upload form. ResultNotes hands out an id when a note is
 * kept and gives the note back for it later, with time passed in by the caller. The page tests
 * search the rendered HTML for exact fragments, so changed wording or attribute order fails them.
 */
#include "parents/parents_pages.h"
#include "parents/result_notes.h"
#include "store/library.h"

#include <gtest/gtest.h>

using namespace fs;

TEST(ResultNotes, LiveAWhileAndAPasscodeIsShownOnce) {
  // Notes live for 1000 and at most three are held.
  ResultNotes notes(1000, 3);
  std::string saved = notes.keep({"已添加 2 集", "无法导入：x", "", {}}, 0);
  std::string passcode = notes.keep({"", "", "123456", 7}, 0);
  EXPECT_NE(saved, passcode);
  EXPECT_EQ(saved.size(), 24u);
  // An ordinary note survives being read, so reloading the page shows it again.
  for (int reload = 0; reload < 3; ++reload) {
    auto n = notes.read(saved, 500);
    ASSERT_TRUE(n) << reload;
    EXPECT_EQ(n->notice, "已添加 2 集");
    EXPECT_EQ(n->error, "无法导入：x");
  }
  auto shown = notes.read(passcode, 500);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->passcode, "123456");
  EXPECT_EQ(shown->family, 7);
  EXPECT_FALSE(notes.read(passcode, 500));  // a reload no longer shows it
  // Kept at 0, the note is gone at exactly 1000, not just after it.
  EXPECT_FALSE(notes.read(saved, 1000));    // expired
  EXPECT_FALSE(notes.read("", 0));
  // Over capacity the oldest goes first.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(notes.keep({std::to_string(i), "", "", {}}, 2000));
  // Four notes were kept at one moment with room for three, so order of keeping decides, not time.
  EXPECT_FALSE(notes.read(ids[0], 2000));
  for (int i = 1; i < 4; ++i) EXPECT_EQ(notes.read(ids[i], 2000)->notice, std::to_string(i));
}

TEST(DeletePreview, CountsOnlyFoldersNoOtherRowUses) {
  const std::string a = "{media}/media/lib/aa01/media.mp4", aCover = "{media}/media/lib/aa01/cover.jpg";
  const std::string b = "{media}/media/lib/bb02/media.mp4", shared = "{media}/media/lib/cc03/cover.jpg";
  const std::vector<std::string> all = {a, aCover, b, shared, shared, "{media}/media/demo/x.mp4", ""};
  // The shared cover is listed twice, once for each row using it. Deleting one use leaves the
  // other, so cc03 stays; the next line deletes both uses and frees it.
  EXPECT_EQ(foldersFreedBy({a, aCover, shared}, all), (std::set<std::string>{"aa01"}));
  EXPECT_EQ(foldersFreedBy({a, aCover, b, shared, shared}, all), (std::set<std::string>{"aa01", "bb02", "cc03"}));
  // Paths outside the lib folder, and empty ones, never count as a freed folder.
  EXPECT_TRUE(foldersFreedBy({"{media}/media/demo/x.mp4", ""}, all).empty());
}

TEST(DeletePreview, NamesWhatGoesAndEscapesIt) {
  DeletePreview p;
  p.collection = true;
  p.title = "<b>小猪</b>";
  p.episodeTitles = {"第1集", "<i>x</i>"};
  p.files = 4;
  p.action = "/admin/parent/collections/3/delete";
  p.back = "/admin/parent/collections";
  std::string html = renderDeleteConfirmBody(p, "tok");
  // The page has bold tags of its own, so the search includes the title's text to catch only an
  // unescaped title.
  EXPECT_EQ(html.find("<b>小猪"), std::string::npos);
  EXPECT_EQ(html.find("<i>x"), std::string::npos);
  EXPECT_NE(html.find("和它的 <b class=\"episode-count\">2</b> 集，连同 <b class=\"file-count\">4</b> 个文件"), std::string::npos);
  EXPECT_NE(html.find("name=\"confirm\" value=\"yes\""), std::string::npos);
  EXPECT_NE(html.find("action=\"/admin/parent/collections/3/delete\""), std::string::npos);
  p.collection = false;
  p.title = "下雨";
  p.episodeNumber = 3;
  p.collectionTitle = "小猪";
  // With no files to remove, a different sentence takes the place of the count.
  p.files = 0;
  html = renderDeleteConfirmBody(p, "tok");
  EXPECT_NE(html.find("删除第 3 集「下雨」？"), std::string::npos);
  EXPECT_NE(html.find("没有要删除的文件"), std::string::npos);
}

TEST(ParentsPages, TheUploadScriptCarriesTheNonceAndTheFormsWorkWithoutIt) {
  std::string script = uploadScript("abc\"123");
  // Searching backwards from position 0 makes this a check that the script starts this way. The
  // quote in the nonce must be escaped or it would end the attribute.
  EXPECT_EQ(script.rfind("<script nonce=\"abc&quot;123\">", 0), 0u);
  LibraryCollection lc;
  lc.c.id = 5;
  lc.c.type = "music";
  std::string body = renderCollectionBody(lc, "家", {}, "tok", 1LL << 30);
  EXPECT_EQ(body.find("<script"), std::string::npos);
  // This also trips on any ordinary word starting with "on" after a space, so keep those out of
  // the page.
  EXPECT_EQ(body.find(" on"), std::string::npos);  // no inline handlers
  // Both upload forms post on their own, and what only the script uses starts hidden.
  EXPECT_NE(body.find("method=\"post\" class=\"upload\" data-upload enctype=\"multipart/form-data\" action=\"/admin/parent/collections/5/episodes\""),
            std::string::npos);
  EXPECT_NE(body.find("<button type=\"button\" class=\"cancel\" hidden>取消</button>"), std::string::npos);
}
