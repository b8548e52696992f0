/*
 * Fixes the rules that turn media files into library entries: titles and order from file names,
 * reading of ffprobe output, and the choice to copy, remux, transcode or refuse. Everything works
 * on strings and small structs, so no tool is run and no media file is needed. For ordering,
 * parseEpisodeName finds a number, EpisodeKey pairs it with the name, episodeKeyLess sorts by that
 * pair and placeAmong finds the slot for a newcomer. Many names are UTF-8 with three bytes to a
 * character, so byte counts and character counts differ.
 */
#include "media/import_rules.h"
#include "store/library.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace fs;

TEST(ImportRules, NaturalOrderOfFileNames) {
  std::vector<std::string> names = {"第10集.mp4", "第2集.mp4", "10.mp4", "2.mp4", "第1集.mp4",
                                    "a02.mp3",    "a2.mp3",    "a1.mp3", "b.mp3", "a10.mp3"};
  std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return naturalLess(a, b); });
  // Runs of digits compare by value, so 2 comes before 10. a2 and a02 have equal values, and the
  // one without the leading zero goes first. Chinese names follow the ASCII ones.
  const std::vector<std::string> expected = {"2.mp4",  "10.mp4", "a1.mp3",   "a2.mp3",   "a02.mp3",
                                             "a10.mp3", "b.mp3", "第1集.mp4", "第2集.mp4", "第10集.mp4"};
  EXPECT_EQ(names, expected);
  // std::sort requires that nothing is less than itself; breaking that is undefined behaviour.
  EXPECT_FALSE(naturalLess("x", "x"));
  EXPECT_TRUE(naturalLess("x", "x1"));
}

TEST(ImportRules, TitlesFromFileNamesAndTagsKeepTheTitleRule) {
  std::string longName;
  for (int i = 0; i < 250; ++i) longName += "猪";
  // Names with control characters yield no title at all instead of a cleaned one. That covers the
  // two-byte C1 control U+009B and U+202E, which reverses the display so that an .exe can look
  // like an .mp4. Some literals are split in two because a hex escape would otherwise swallow the
  // digits that follow. The long name is 250 characters and is cut to 60, which is 180 bytes.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/a/b/song_one.mp3", "song one"},
      {".hidden", ".hidden"},
      {"no-extension", "no-extension"},
      {"  spaced .flac", "spaced"},
      {"-leading dash.mkv", "-leading dash"},
      {longName + ".mp4", longName.substr(0, 60 * 3)},  // cut to 60 characters
      {"ring\a.mp3", std::nullopt},
      {"esc \x1b[31mred.mp4", std::nullopt},
      {"two\nlines.mp4", std::nullopt},
      {"del\x7f.mp4", std::nullopt},
      {"c1 \xc2\x9b" "31m.mp4", std::nullopt},
      {"turned \xe2\x80\xae" "4pm.exe", std::nullopt},
  };
  for (const auto& [name, title] : cases) EXPECT_EQ(titleFromFileName(name), title) << name;
  EXPECT_EQ(fitTitle("  小熊  "), "小熊");
  // Blank text, a tab and invalid UTF-8 are refused.
  for (const char* bad : {"", "   ", "a\tb", "bad \xff utf8"}) EXPECT_FALSE(fitTitle(bad)) << bad;
}

TEST(ImportRules, PrintedNamesEscapeControlCharacters) {
  const std::pair<const char*, const char*> cases[] = {
      {"第1集 小熊.mp4", "第1集 小熊.mp4"},
      {"\x1b]0;owned\a.mp4", "\\x1b]0;owned\\x07.mp4"},
      {"a\nb\rc\td", "a\\x0ab\\x0dc\\x09d"},
      {"c1\xc2\x9b", "c1\\x9b"},
      {"bad\xff", "bad\\xff"},
      {"rtl\xe2\x80\xae", "rtl\\u{202e}"},
  };
  for (auto [name, printed] : cases) EXPECT_EQ(printableName(name), printed) << name;
}

TEST(ImportRules, ToolRunsAreBoundedByDurationAndCeiling) {
  // Ten seconds of media allow 100 seconds of tool time, and an unknown duration allows 120. The
  // second argument caps both, so the ceiling constant cannot go below 120 without failing these
  // lines.
  EXPECT_DOUBLE_EQ(toolSeconds(10.0, kToolCeilingSeconds), 100.0);
  EXPECT_DOUBLE_EQ(toolSeconds(std::nullopt, kToolCeilingSeconds), 120.0);
  EXPECT_DOUBLE_EQ(toolSeconds(36000.0, kToolCeilingSeconds), kToolCeilingSeconds);  // the claimed ten hours
  EXPECT_DOUBLE_EQ(toolSeconds(36000.0, 30), 30.0);
  EXPECT_DOUBLE_EQ(toolSeconds(std::nullopt, 3), 3.0);
}

TEST(ImportRules, ReadsFfprobeJson) {
  // ffprobe reports embedded cover art as a video stream marked attached_pic. It must count as art
  // and not as video, or a song with a cover would pass for a film.
  auto info = parseProbeJson(R"({"streams":[{"codec_type":"video","codec_name":"mjpeg","disposition":{"attached_pic":1}},
      {"codec_type":"audio","codec_name":"flac"}],"format":{"format_name":"flac","duration":"3.250000"}})");
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(*info->duration, 3.25);
  EXPECT_FALSE(info->hasVideo());
  ASSERT_TRUE(info->coverArt());
  EXPECT_EQ(info->firstAudio()->codecName, "flac");
  // Valid JSON is not enough: without a format object there is no result.
  for (const char* bad : {"", "[]", "{\"streams\":[]}", "not json"}) EXPECT_FALSE(parseProbeJson(bad)) << bad;
  // An unreadable duration leaves only that field empty; the rest of the probe still counts, even
  // with no streams listed.
  auto noDuration = parseProbeJson(R"({"format":{"format_name":"mp4","duration":"N/A"}})");
  ASSERT_TRUE(noDuration);
  EXPECT_FALSE(noDuration->duration);
}

TEST(ImportRules, ReadsTagsOfEveryKind) {
  // ID3 and MP4 tags on the file, FLAC's in capitals, OGG's on its audio stream.
  auto id3 = parseProbeJson(R"({"streams":[{"codec_type":"audio","codec_name":"mp3"}],
      "format":{"format_name":"mp3","duration":"2","tags":{"title":"小星星","album":"晚安","track":"3/12"}}})");
  auto flac = parseProbeJson(R"({"streams":[{"codec_type":"audio","codec_name":"flac"}],
      "format":{"format_name":"flac","duration":"2","tags":{"TITLE":"月亮","ALBUM":"晚安","track":"07"}}})");
  auto ogg = parseProbeJson(R"({"streams":[{"codec_type":"audio","codec_name":"vorbis","tags":{"TITLE":"摇篮曲","TRACKNUMBER":"9"}}],
      "format":{"format_name":"ogg","duration":"2"}})");
  // A tag of the wrong type or without a number is treated as absent and does not fail the whole
  // probe.
  auto odd = parseProbeJson(R"({"streams":[],"format":{"format_name":"mp3","duration":"2","tags":{"track":"side A","title":5}}})");
  ASSERT_TRUE(id3 && flac && ogg && odd);
  // From "3/12" the part before the slash is the track; "07" is read as decimal 7.
  EXPECT_EQ(std::make_tuple(id3->tagTitle, id3->tagAlbum, id3->tagTrack), std::make_tuple("小星星", "晚安", 3));
  EXPECT_EQ(std::make_tuple(flac->tagTitle, flac->tagAlbum, flac->tagTrack), std::make_tuple("月亮", "晚安", 7));
  EXPECT_EQ(std::make_tuple(ogg->tagTitle, ogg->tagAlbum, ogg->tagTrack), std::make_tuple("摇篮曲", "", 9));
  EXPECT_EQ(odd->tagTitle, "");
  EXPECT_FALSE(odd->tagTrack);
}

TEST(ImportRules, PlansWhatThePlayersCannotPlay) {
  // The default duration is there because planMedia refuses media without one, so rows about other
  // rules need some value.
  auto probe = [](std::string format, std::vector<ProbeStream> streams, std::optional<double> d = 5.0) {
    ProbeInfo p;
    p.formatName = std::move(format);
    p.streams = std::move(streams);
    p.duration = d;
    return p;
  };
  const ProbeStream h264{"video", "h264"}, vp9{"video", "vp9"}, hevc{"video", "hevc"}, aac{"audio", "aac"},
      opus{"audio", "opus"}, mp3{"audio", "mp3"}, flac{"audio", "flac"}, art{"video", "mjpeg", true};
  // ffprobe names this whole container family with one comma-separated list, so the rules have to
  // look for a name within it.
  const std::string mp4 = "mov,mp4,m4a,3gp,3g2,mj2";
  // Copy needs both a suitable container and suitable codecs. H.264 with AAC in Matroska has the
  // right codecs in the wrong container, so Remux is enough, while VP9, HEVC or FLAC call for
  // Transcode. For music only the audio matters: art is ignored, a film is reduced to m4a, and a
  // file without sound is refused. Video may be silent. A playlist or image sequence is refused
  // however playable its codecs are.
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
      {"HLS playlist", "video", probe("hls", {h264, aac}), MediaAction::Refuse, ""},
      {"concat list", "music", probe("concat", {mp3}), MediaAction::Refuse, ""},
      {"image sequence", "video", probe("image2", {h264}), MediaAction::Refuse, ""},
  };
  for (const auto& c : cases) {
    auto plan = planMedia(c.type, c.info);
    EXPECT_EQ(plan.action, c.action) << c.what;
    if (c.action != MediaAction::Refuse) {
      EXPECT_EQ(plan.extension, c.extension) << c.what;
      EXPECT_EQ(plan.mediaType, c.type == "video" ? "video" : "audio") << c.what;
    } else {
      // A refusal carries a reason in place of an extension and media type.
      EXPECT_FALSE(plan.reason.empty()) << c.what;
    }
  }
}

TEST(ImportRules, ContainersThatReadOtherFiles) {
  // These formats are lists, patterns or session descriptions that lead the tool to open other
  // files or streams. Each name in a comma-separated list is compared whole, so "x,hls" matches
  // and "hlsx" does not.
  for (const char* f : {"hls", "applehttp", "concat", "dash", "image2", "sdp", "rtsp", "x,hls"}) EXPECT_TRUE(readsOtherFiles(f)) << f;
  for (const char* f : {"mov,mp4,m4a,3gp,3g2,mj2", "matroska,webm", "avi", "mp3", "ogg", "flac", "png_pipe", "hlsx", ""})
    EXPECT_FALSE(readsOtherFiles(f)) << f;
}

TEST(ImportRules, ProgressAgesSlugsAndFolders) {
  // 2,500,000 microseconds is 2.5 of 10 seconds, or 25 percent.
  EXPECT_EQ(progressPercent("out_time_us=2500000", 10), 25);
  // Past ten seconds whether read as milliseconds or microseconds, so this row shows just the
  // clamp and the accepted line break.
  EXPECT_EQ(progressPercent("out_time_ms=20000000\n", 10), 100);  // clamped
  EXPECT_EQ(progressPercent("out_time_us=-5", 10), 0);
  // No figure gives no answer, which differs from 0 percent.
  EXPECT_FALSE(progressPercent("out_time_us=N/A", 10));
  EXPECT_FALSE(progressPercent("progress=end", 10));
  // A zero duration cannot be divided by, so there is no percentage.
  EXPECT_FALSE(progressPercent("out_time_us=100", 0));

  EXPECT_EQ(parseAgeRange("3-5"), std::make_pair(3, 5));
  // A single age stands for both ends of the range.
  EXPECT_EQ(parseAgeRange("4"), std::make_pair(4, 4));
  for (const char* bad : {"", "5-3", "3-", "-3", "a-b", "3-19", "3 - 5", "003-5"}) EXPECT_FALSE(parseAgeRange(bad)) << bad;

  EXPECT_EQ(slugForTitle("小猪 一家", {}), "小猪-一家");
  // Letters are lowered, other characters become dashes, and a dash at the end is dropped.
  EXPECT_EQ(slugForTitle("Peppa's Pig!", {}), "peppa-s-pig");
  EXPECT_EQ(slugForTitle("a/b?c#d", {"a-b-c-d"}), "a-b-c-d-2");
  EXPECT_EQ(slugForTitle("!!!", {}), "collection");
  // A title with nothing usable falls back to "collection"; with that and -2 taken, counting goes
  // on to -3.
  EXPECT_EQ(slugForTitle("", {"collection", "collection-2"}), "collection-3");
  std::string longTitle;
  for (int i = 0; i < 30; ++i) longTitle += "猪";
  auto slug = slugForTitle(longTitle, {});
  // Thirty characters are 90 bytes. The limit of 60 counts bytes, so the cut has to fall on a
  // character border, which the remainder check below confirms.
  EXPECT_LE(slug.size(), 60u);
  EXPECT_EQ(slug.size() % 3, 0u);  // whole characters only

  EXPECT_EQ(libraryFolderOf("{media}/media/lib/0a1b2c/media.mp4"), "0a1b2c");
  // Only a proper folder name directly under media/lib counts. Accepting ".." would name the
  // folder above the library.
  for (const char* other : {"{media}/media/demo/x.mp4", "{media}/media/lib/../x", "{media}/media/lib//x",
                            "https://example.com/media/lib/00/x", ""})
    EXPECT_FALSE(libraryFolderOf(other)) << other;
}

TEST(ImportRules, EpisodeNumbersAndTitlesFromNames) {
  const std::optional<std::int64_t> none;
  // Chinese numerals and full-width digits count as numbers, and a season is worth 10000, so
  // S01E02 becomes 10002. The marker is cut out of the title wherever it stands. If nothing
  // remains, a Chinese marker stays as the title, while E03, s02e01 and 12 get one made from the
  // episode number alone. Digits that belong to the title give no number, as in 3只小猪, a date,
  // 1.5倍速 or a trailing 10. A control character leaves the title empty.
  const struct {
    const char* name;
    std::optional<std::int64_t> number;
    const char* title;
  } cases[] = {
      {"第1集 小熊.mp4", 1, "小熊"},
      {"第10集.mkv", 10, "第10集"},
      {"第2集 - 'special'.webm", 2, "'special'"},
      {"-第3集 it's.mp4", 3, "it's"},
      {"第十二集 大雨.mp4", 12, "大雨"},
      {"第二十一话.mp4", 21, "第二十一话"},
      {"第一百零五集.mp4", 105, "第一百零五集"},
      {"第两集.mp4", 2, "第两集"},
      {"第１５集 全角.mp4", 15, "全角"},
      {"小猪佩奇 第3集 泥坑.mp4", 3, "小猪佩奇 泥坑"},
      {"第1本 颜色.pdf", 1, "颜色"},
      {"EP3 小熊.mp4", 3, "小熊"},
      {"小熊 Ep.07.mp4", 7, "小熊"},
      {"E03.mkv", 3, "第3集"},
      {"Peppa S01E02 Muddy Puddles.mp4", 10002, "Peppa Muddy Puddles"},
      {"s02e01.mp4", 20001, "第1集"},
      {"01 - track01.mp3", 1, "track01"},
      {"3. 三只熊.mp3", 3, "三只熊"},
      {"[04] 晚安.mp3", 4, "晚安"},
      {"12.mp4", 12, "第12集"},
      {"3只小猪.mp4", none, "3只小猪"},
      {"-leading dash.avi", none, "-leading dash"},
      {"空格 name (1).mp4", none, "空格 name (1)"},
      {"song 10.mp3", none, "song 10"},
      {"2023-05-01 公园.mp4", none, "2023-05-01 公园"},
      {"1.5倍速.mp4", none, "1.5倍速"},
      {"Step 3.mp4", none, "Step 3"},
      {"bell\a.mp4", none, ""},
  };
  for (const auto& c : cases) {
    auto parsed = parseEpisodeName(c.name);
    EXPECT_EQ(parsed.number, c.number) << c.name;
    EXPECT_EQ(parsed.title, c.title) << c.name;
  }
}

TEST(ImportRules, NumberedEpisodesFirstThenNaturalOrder) {
  std::vector<std::string> names = {"空格 name (1).mp4", "第10集.mkv", "-leading dash.avi", "EP4 四.mp4",
                                    "第2集 - 'special'.webm", "第1集 小熊.mp4", "3只小猪.mp4", "第三集.mp4",
                                    "a10.mp4", "a2.mp4"};
  auto key = [](const std::string& n) { return EpisodeKey{parseEpisodeName(n).number, n}; };
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return episodeKeyLess(key(a), key(b)); });
  // Numbered names come first by value, whatever the style of marker: 第三集 is 3 and goes before
  // EP4. The rest follow in natural order, where 3只小猪 has no episode number.
  const std::vector<std::string> expected = {"第1集 小熊.mp4", "第2集 - 'special'.webm", "第三集.mp4", "EP4 四.mp4",
                                             "第10集.mkv", "-leading dash.avi", "3只小猪.mp4", "a2.mp4", "a10.mp4",
                                             "空格 name (1).mp4"};
  EXPECT_EQ(names, expected);

  // An upload goes into its place, also after the parents moved things by hand.
  auto keys = [&](std::vector<std::string> ns) {
    std::vector<EpisodeKey> out;
    for (const auto& n : ns) out.push_back(key(n));
    return out;
  };
  // The results below agree with one rule: the newcomer goes right after the last entry that sorts
  // before it. Episode 3 follows 2 and gets index 2.
  const auto series = keys({"第1集.mp4", "第2集.mp4", "第4集.mp4", "花絮.mp4"});
  EXPECT_EQ(placeAmong(series, key("第3集.mp4")), 2u);
  EXPECT_EQ(placeAmong(series, key("第9集.mp4")), 3u);  // before the unnumbered extra
  EXPECT_EQ(placeAmong(series, key("第0集.mp4")), 0u);
  EXPECT_EQ(placeAmong(series, key("花絮2.mp4")), 4u);
  // This list is not sorted, so a binary search would not be reliable. Episode 3 lands after 2, at
  // index 3, and not in front of the extra that was moved to the top.
  EXPECT_EQ(placeAmong(keys({"花絮.mp4", "第1集.mp4", "第2集.mp4"}), key("第3集.mp4")), 3u);  // moved by hand
  EXPECT_EQ(placeAmong({}, key("第3集.mp4")), 0u);
}
