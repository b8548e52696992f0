/*
 * Checks the rules between a page's speech request and the speech engine. Requests are parsed
 * first: wrong types and overlong texts throw SpeechError, while numbers out of range are clamped.
 * The clamped rate, pitch and volume are then mapped to engine numbers, and a voice is picked from
 * the installed list by ID or language. The remaining tests cover that voice list, read from the
 * engine's answer and passed on to the page, and the background setting and utterance events.
 */
#include "services/speech_rules.h"

#include <gtest/gtest.h>

using namespace shell::speech;

namespace {

// Turns the outcome into text, so accepted and refused payloads fit in one table. An exception of
// another type is not caught and fails the test.
std::string refusal(const nlohmann::json& payload) {
  try {
    parse_speak_request(payload);
  } catch (const SpeechError& e) {
    return e.what();
  }
  return "accepted";
}

} // namespace

TEST(SpeechRequest, ValidationMessages) {
  // One byte over the limit; the row with exactly 10000 bytes is accepted.
  const std::string long_text(10001, 'a');
  const struct {
    nlohmann::json payload;
    std::string expected;
  } cases[] = {
      {{{"text", ""}}, "Text cannot be empty"},
      {nlohmann::json::object(), "Text cannot be empty"},
      {{{"text", nullptr}}, "Text cannot be empty"},
      {{{"text", long_text}}, "Text too long: 10001 bytes (maximum 10000)"},
      {{{"text", std::string(10000, 'a')}}, "accepted"},
      // 3334 Chinese characters are 10002 bytes: the limit is in bytes.
      {{{"text", [] { std::string s; for (int i = 0; i < 3334; ++i) s += "豆"; return s; }()}},
       "Text too long: 10002 bytes (maximum 10000)"},
      {{{"text", "hi"}, {"language", std::string(36, 'z')}}, "Language code too long: 36 characters (maximum 35)"},
      {{{"text", "hi"}, {"language", std::string(35, 'z')}}, "accepted"},
      {{{"text", "hi"}, {"voiceId", std::string(257, 'v')}}, "Voice ID too long: 257 characters (maximum 256)"},
      {{{"text", "hi"}, {"voiceId", "voice\nname"}}, "Invalid voice ID - control characters are not allowed"},
      {{{"text", "hi"}, {"voiceId", std::string("v\0x", 3)}}, "Invalid voice ID - control characters are not allowed"},
      {{{"text", "hi"}, {"queueMode", "later"}}, "invalid queueMode: later (expected \"flush\" or \"add\")"},
      {{{"text", "hi"}, {"rate", "fast"}}, "invalid rate: expected a number"},
      {{{"text", 7}}, "invalid text: expected a string"},
      {"text", "invalid payload: expected an object"},
  };
  // The payload is cut to 80 characters in the failure message, since some rows hold 10000 bytes
  // of text.
  for (const auto& c : cases) EXPECT_EQ(refusal(c.payload), c.expected) << c.payload.dump().substr(0, 80);
}

TEST(SpeechRequest, ClampsAndDefaults) {
  const SpeakRequest d = parse_speak_request({{"text", "你好"}, {"language", "zh-CN"}});
  EXPECT_EQ(d.rate, 1.0);
  EXPECT_EQ(d.pitch, 1.0);
  EXPECT_EQ(d.volume, 1.0);
  EXPECT_EQ(d.queue_mode, QueueMode::flush);
  EXPECT_EQ(d.language, std::optional<std::string>("zh-CN"));

  // Numbers out of range are clamped, not refused, and whole numbers are accepted as well as
  // fractions. The ranges are 0.1 to 4 for rate, 0.5 to 2 for pitch and 0 to 1 for volume.
  const SpeakRequest c = parse_speak_request(
      {{"text", "x"}, {"rate", 9}, {"pitch", 0}, {"volume", 3}, {"queueMode", "add"}});
  EXPECT_EQ(c.rate, 4.0);
  EXPECT_EQ(c.pitch, 0.5);
  EXPECT_EQ(c.volume, 1.0);
  EXPECT_EQ(c.queue_mode, QueueMode::add);
  const SpeakRequest low = parse_speak_request({{"text", "x"}, {"rate", 0}, {"pitch", 5}, {"volume", -1}});
  EXPECT_EQ(low.rate, 0.1);
  EXPECT_EQ(low.pitch, 2.0);
  EXPECT_EQ(low.volume, 0.0);
}

TEST(SpeechMapping, OneIsNormalAndTheEndsAreTheEngineLimits) {
  // Two straight lines meet at 1.0, because the way down is shorter than the way up. Rate 0.55 is
  // half of the way from 1 to 0.1 and gives -50; rate 2.5 is half of the way from 1 to 4 and gives
  // 50.
  const struct {
    double rate;
    int engine;
  } rates[] = {{0.1, -100}, {0.55, -50}, {1.0, 0}, {2.5, 50}, {4.0, 100}};
  for (const auto& r : rates) EXPECT_EQ(engine_rate(r.rate), r.engine) << r.rate;
  // Rate 9 is clamped to 4 and so gives the engine's maximum.
  EXPECT_EQ(engine_rate(parse_speak_request({{"text", "x"}, {"rate", 9}}).rate), engine_range.max);

  // Same scheme with other ends: 0.75 is half of the way down to 0.5, so -50, but 1.25 is a
  // quarter of the way up to 2, so 25.
  const struct {
    double pitch;
    int engine;
  } pitches[] = {{0.5, -100}, {0.75, -50}, {1.0, 0}, {1.25, 25}, {2.0, 100}};
  for (const auto& p : pitches) EXPECT_EQ(engine_pitch(p.pitch), p.engine) << p.pitch;

  // Volume has no normal point inside its range. It is one straight line from 0 to 1 onto -100 to
  // 100, so full volume is the engine's maximum.
  EXPECT_EQ(engine_volume(0.0), -100);
  EXPECT_EQ(engine_volume(0.5), 0);
  EXPECT_EQ(engine_volume(1.0), 100);
  // Another engine range: normal need not be the middle.
  EXPECT_EQ(map_around_normal(1.0, 0.5, 2.0, {0, 50, 200}), 50);
  // Half of the way from 1 to 2, so half of the way from 50 to 200: 50 + 0.5 * 150 = 125.
  EXPECT_EQ(map_around_normal(1.5, 0.5, 2.0, {0, 50, 200}), 125);
}

TEST(SpeechVoices, ChosenByIdThenLanguage) {
  const std::vector<Voice> voices = {
      {"English (America)", "en-US", "none"},
      {"Chinese (Mandarin, latin as English)+Annie", "cmn", "Annie"},
      {"Chinese (Mandarin, latin as English)", "cmn", "none"},
      {"Chinese (Cantonese)", "yue", "none"},
      {"German", "de", "none"},
  };
  // Gives the chosen name, or "(default)" when no voice was chosen.
  auto name = [&](std::optional<std::string> id, std::optional<std::string> language) {
    auto v = choose_voice(voices, id, language);
    return v ? v->name : std::string("(default)");
  };
  // The engine lists Mandarin as cmn, so zh-CN has to be translated before it can match. The Annie
  // variant comes first in the list, yet the plain voice is preferred.
  EXPECT_EQ(name(std::nullopt, "zh-CN"), "Chinese (Mandarin, latin as English)");
  // Case and the choice of underscore or hyphen make no difference.
  EXPECT_EQ(name(std::nullopt, "zh_cn"), "Chinese (Mandarin, latin as English)");
  EXPECT_EQ(name(std::nullopt, "zh-HK"), "Chinese (Cantonese)");
  EXPECT_EQ(name(std::nullopt, "en-us"), "English (America)");
  EXPECT_EQ(name(std::nullopt, "en-GB"), "English (America)");  // same primary language
  EXPECT_EQ(name(std::nullopt, "de-AT"), "German");
  // A known ID wins even when the language points to another voice.
  EXPECT_EQ(name("Chinese (Mandarin, latin as English)+Annie", "de"), "Chinese (Mandarin, latin as English)+Annie");
  // An ID that is not installed is no error; the language decides instead.
  EXPECT_EQ(name("Not Installed", "de"), "German");
  EXPECT_EQ(name(std::nullopt, "fr-FR"), "(default)");
  EXPECT_EQ(name(std::nullopt, std::nullopt), "(default)");
  EXPECT_EQ(choose_voice({}, std::nullopt, "zh-CN"), std::nullopt);
}

TEST(SpeechPreview, SampleTextAndTheSpeakRules) {
  // A missing or null text is replaced by preview_text, but an empty one is refused as in a speak
  // request. The voice ID, optional there, is required here.
  const SpeakRequest d = parse_preview_request({{"voiceId", "Chinese (Mandarin, latin as English)"}});
  EXPECT_EQ(d.text, preview_text);
  EXPECT_EQ(d.voice_id, std::optional<std::string>("Chinese (Mandarin, latin as English)"));
  EXPECT_EQ(d.queue_mode, QueueMode::flush);
  EXPECT_EQ(parse_preview_request({{"voiceId", "German"}, {"text", "Hallo"}}).text, "Hallo");
  EXPECT_EQ(parse_preview_request({{"voiceId", "German"}, {"text", nullptr}}).text, preview_text);

  auto refused = [](const nlohmann::json& args) {
    try {
      parse_preview_request(args);
    } catch (const SpeechError& e) {
      return std::string(e.what());
    }
    return std::string("accepted");
  };
  const struct {
    nlohmann::json args;
    std::string expected;
  } cases[] = {
      {nlohmann::json::object(), "Voice ID cannot be empty"},
      {{{"voiceId", ""}}, "Voice ID cannot be empty"},
      {{{"voiceId", 3}}, "invalid voiceId: expected a string"},
      {{{"voiceId", "a\tb"}}, "Invalid voice ID - control characters are not allowed"},
      {{{"voiceId", std::string(257, 'v')}}, "Voice ID too long: 257 characters (maximum 256)"},
      {{{"voiceId", "German"}, {"text", ""}}, "Text cannot be empty"},
      {{{"voiceId", "German"}, {"text", std::string(10001, 'a')}}, "Text too long: 10001 bytes (maximum 10000)"},
      {nlohmann::json::array(), "invalid arguments: expected an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(refused(c.args), c.expected) << c.args.dump().substr(0, 80);
}

TEST(SpeechVoices, ListedForThePage) {
  // The entry without a name is left out, since the name also serves as the ID. Both "none" and an
  // empty variant become null.
  const nlohmann::json list = voices_json({
      {"Chinese (Mandarin, latin as English)", "cmn", "none"},
      {"Chinese (Mandarin, latin as English)+Annie", "cmn", "Annie"},
      {"", "en", "none"},
      {"German", "de", ""},
  });
  EXPECT_EQ(list, nlohmann::json::parse(R"json([
    {"id": "Chinese (Mandarin, latin as English)", "name": "Chinese (Mandarin, latin as English)", "language": "cmn", "variant": null},
    {"id": "Chinese (Mandarin, latin as English)+Annie", "name": "Chinese (Mandarin, latin as English)+Annie", "language": "cmn", "variant": "Annie"},
    {"id": "German", "name": "German", "language": "de", "variant": null}
  ])json"));
  EXPECT_EQ(voices_json({}), nlohmann::json::array());
  // What the page lists is what speech.speak accepts as a voice ID.
  const std::vector<Voice> installed = {{"English (America)", "en-US", "none"}};
  // Takes an ID out of the list and feeds it back to choose_voice without a language, so the match
  // has to come from the ID.
  for (const auto& v : voices_json(installed))
    EXPECT_EQ(choose_voice(installed, v["id"].get<std::string>(), std::nullopt)->name, "English (America)");
}

TEST(SpeechVoices, ReadFromTheEngineAnswer) {
  // Voice lines start with "249-" and hold name, language and variant separated by tabs, so spaces
  // and commas inside a name are kept. Missing fields at the end stay empty.
  const std::vector<Voice> voices = parse_voice_list(
      "249-Afrikaans\taf\tnone\r\n"
      "249-Chinese (Mandarin, latin as English)+Annie\tcmn\tAnnie\r\n"
      "249-\tde\tnone\r\n"            // no name: skipped
      "250 something else\r\n"          // not a voice line
      "249-Bare\r\n"                     // name only
      "249 OK VOICE LIST SENT\r\n");
  // Stops the test when the count is wrong, because the lines below read by index.
  ASSERT_EQ(voices.size(), 3u);
  EXPECT_EQ(voices[0].name, "Afrikaans");
  EXPECT_EQ(voices[0].language, "af");
  EXPECT_EQ(voices[0].variant, "none");
  EXPECT_EQ(voices[1].name, "Chinese (Mandarin, latin as English)+Annie");
  EXPECT_EQ(voices[1].variant, "Annie");
  EXPECT_EQ(voices[2].name, "Bare");
  EXPECT_EQ(voices[2].language, "");
  EXPECT_TRUE(parse_voice_list("").empty());
  // A space after the code instead of a hyphen marks the closing line, which is not a voice. It is
  // recognised without a line ending too.
  EXPECT_TRUE(parse_voice_list("249 OK VOICE LIST SENT").empty());
  // Large answers are read in one pass (the engine lists ~13,000 voices).
  std::string big;
  for (int i = 0; i < 20000; ++i) big += "249-Voice " + std::to_string(i) + "\tzh\tnone\r\n";
  big += "249 OK VOICE LIST SENT\r\n";
  const auto many = parse_voice_list(big);
  // Guards the call to back(), which is undefined on an empty vector.
  ASSERT_EQ(many.size(), 20000u);
  EXPECT_EQ(many.back().name, "Voice 19999");
}

TEST(SpeechBackground, OnlyContinueOrPause) {
  EXPECT_EQ(parse_background_behavior("continue"), BackgroundBehavior::keep_speaking);
  EXPECT_EQ(parse_background_behavior("pause"), BackgroundBehavior::pause);
  // The match is exact: a capital letter or a trailing space is enough to be refused.
  for (const char* bad : {"", "Pause", "stop", "continue "})
    EXPECT_THROW(parse_background_behavior(bad), SpeechError) << bad;
  // EXPECT_THROW above proves that "stop" throws but does not look at the message, so the call is
  // repeated to read it.
  try {
    parse_background_behavior("stop");
  } catch (const SpeechError& e) {
    EXPECT_STREQ(e.what(), "invalid behavior: stop (expected \"continue\" or \"pause\")");
  }
  // The utterance number is sent as a string, 12 as "12".
  EXPECT_EQ(utterance_event(UtteranceEvent::cancel, 12), (nlohmann::json{{"type", "cancel"}, {"utteranceId", "12"}}));
}
