#include "media/import_rules.h"
#include "store/library.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace fs;

TEST(ImportRules, NaturalOrderOfFileNames) {
  std::vector<std::string> names = {"第10集.mp4", "第2集.mp4", "10.mp4", "2.mp4", "第1集.mp4",
                                    "a02.mp3",    "a2.mp3",    "a1.mp3", "b.mp3", "a10.mp3"};
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return naturalLess(a, b); });
  const std::vector<std::string> expected = {"2.mp4",  "10.mp4", "a1.mp3",   "a2.mp3",   "a02.mp3",
                                             "a10.mp3", "b.mp3", "第1集.mp4", "第2集.mp4", "第10集.mp4"};
  EXPECT_EQ(names, expected);
  EXPECT_FALSE(naturalLess("x", "x"));
  EXPECT_TRUE(naturalLess("x", "x1"));
}

TEST(ImportRules, TitlesFromFileNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"第2集 小猪.mp4", "第2集 小猪"}, {"/a/b/song_one.mp3", "song one"}, {".hidden", ".hidden"},
      {"no-extension", "no-extension"}, {"  spaced .flac", "spaced"},     {"-leading dash.mkv", "-leading dash"},
  };
  for (auto [name, title] : cases) EXPECT_EQ(titleFromFileName(name), title) << name;
}

TEST(ImportRules, ReadsFfprobeJson) {
  auto info = parseProbeJson(R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1}},
      {"codec_type":"audio","codec_name":"flac"}],"format":{"format_name":"flac","duration":"3.250000"}})");
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(*info->duration, 3.25);
  EXPECT_FALSE(info->hasVideo());
  ASSERT_TRUE(info->coverArt());
  EXPECT_EQ(info->firstAudio()->codecName, "flac");
  for (const char* bad : {"", "[]", "{\"streams\":[]}", "not json"}) EXPECT_FALSE(parseProbeJson(bad)) << bad;
  auto noDuration = parseProbeJson(R"({"format":{"format_name":"mp4","duration":"N/A"}})");
  ASSERT_TRUE(noDuration);
  EXPECT_FALSE(noDuration->duration);
}

TEST(ImportRules, PlansWhatThePlayersCannotPlay) {
  auto probe = [](std::string format, std::vector<ProbeStream> streams, std::optional<double> d = 5.0) {
    ProbeInfo p;
    p.formatName = std::move(format);
    p.streams = std::move(streams);
    p.duration = d;
    return p;
  };
  const ProbeStream h264{"video", "h264"}, vp9{"video", "vp9"}, hevc{"video", "hevc"}, aac{"audio", "aac"},
      opus{"audio", "opus"}, mp3{"audio", "mp3"}, flac{"audio", "flac"}, art{"video", "mjpeg", true};
  const std::string mp4 = "mov,mp4,m4a,3gp,3g2,mj2";
  struct Case {
    const char* what;
    std::string type;
    ProbeInfo info;
    MediaAction action;
    const char* extension;
  } cases[] = {
      {"h264/aac mp4", "video", probe(mp4, {h264, aac}), MediaAction::Copy, "mp4"},
      {"silent h264 mp4", "video", probe(mp4, {h264}), MediaAction::Copy, "mp4"},
      {"h264/aac mkv", "video", probe("matroska,webm", {h264, aac}), MediaAction::Remux, "mp4"},
      {"vp9/opus webm", "video", probe("matroska,webm", {vp9, opus}), MediaAction::Transcode, "mp4"},
      {"hevc mp4", "video", probe(mp4, {hevc, aac}), MediaAction::Transcode, "mp4"},
      {"h264 with flac", "video", probe(mp4, {h264, flac}), MediaAction::Transcode, "mp4"},
      {"mp3 for video", "video", probe("mp3", {mp3}), MediaAction::Refuse, ""},
      {"mp3", "music", probe("mp3", {mp3}), MediaAction::Copy, "mp3"},
      {"mp3 with art", "music", probe("mp3", {art, mp3}), MediaAction::Copy, "mp3"},
      {"m4a", "music", probe(mp4, {aac}), MediaAction::Copy, "m4a"},
      {"flac", "music", probe("flac", {art, flac}), MediaAction::Transcode, "m4a"},
      {"music video", "music", probe(mp4, {h264, aac}), MediaAction::Transcode, "m4a"},
      {"silent video for music", "music", probe(mp4, {h264}), MediaAction::Refuse, ""},
      {"no duration", "video", probe(mp4, {h264, aac}, std::nullopt), MediaAction::Refuse, ""},
      {"book type", "book", probe("pdf", {}), MediaAction::Refuse, ""},
  };
  for (const auto& c : cases) {
    auto plan = planMedia(c.type, c.info);
    EXPECT_EQ(plan.action, c.action) << c.what;
    if (c.action != MediaAction::Refuse) {
      EXPECT_EQ(plan.extension, c.extension) << c.what;
      EXPECT_EQ(plan.mediaType, c.type == "video" ? "video" : "audio") << c.what;
    } else {
      EXPECT_FALSE(plan.reason.empty()) << c.what;
    }
  }
}

TEST(ImportRules, ProgressAgesSlugsAndFolders) {
  EXPECT_EQ(progressPercent("out_time_us=2500000", 10), 25);
  EXPECT_EQ(progressPercent("out_time_ms=20000000\n", 10), 100);  // clamped
  EXPECT_EQ(progressPercent("out_time_us=-5", 10), 0);
  EXPECT_FALSE(progressPercent("out_time_us=N/A", 10));
  EXPECT_FALSE(progressPercent("progress=end", 10));
  EXPECT_FALSE(progressPercent("out_time_us=100", 0));

  EXPECT_EQ(parseAgeRange("3-5"), std::make_pair(3, 5));
  EXPECT_EQ(parseAgeRange("4"), std::make_pair(4, 4));
  for (const char* bad : {"", "5-3", "3-", "-3", "a-b", "3-19", "3 - 5", "003-5"}) EXPECT_FALSE(parseAgeRange(bad)) << bad;

  EXPECT_EQ(slugForTitle("小猪 一家", {}), "小猪-一家");
  EXPECT_EQ(slugForTitle("Peppa's Pig!", {}), "peppa-s-pig");
  EXPECT_EQ(slugForTitle("a/b?c#d", {"a-b-c-d"}), "a-b-c-d-2");
  EXPECT_EQ(slugForTitle("!!!", {}), "collection");
  EXPECT_EQ(slugForTitle("", {"collection", "collection-2"}), "collection-3");
  std::string longTitle;
  for (int i = 0; i < 30; ++i) longTitle += "猪";
  auto slug = slugForTitle(longTitle, {});
  EXPECT_LE(slug.size(), 60u);
  EXPECT_EQ(slug.size() % 3, 0u);  // whole characters only

  EXPECT_EQ(libraryFolderOf("{media}/media/lib/0a1b2c/media.mp4"), "0a1b2c");
  for (const char* other : {"{media}/media/demo/x.mp4", "{media}/media/lib/../x", "{media}/media/lib//x",
                            "https://example.com/media/lib/00/x", ""})
    EXPECT_FALSE(libraryFolderOf(other)) << other;
}
