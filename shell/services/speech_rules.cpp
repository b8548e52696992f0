/*
 * Turns the page's speech requests into checked values and the speech engine's voice list into
 * something the page can use, without talking to the engine. A request is parsed first; its rate,
 * pitch and volume stay on the page's scale until the engine_ functions map them to whole numbers
 * in the engine's range. Voices read by parse_voice_list feed both the list shown to the page and
 * choose_voice. Bad requests throw SpeechError, while numbers outside their range are clamped.
 */
#include "services/speech_rules.h"

#include <algorithm>
#include <cmath>
#include <glib.h>

namespace shell::speech {

namespace {

// A missing field and an explicit null both give the fallback; another type is an error.
double number_field(const nlohmann::json& payload, const char* name, double fallback) {
  auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return fallback;
  if (!it->is_number()) throw SpeechError(std::string("invalid ") + name + ": expected a number");
  const double v = it->get<double>();
  // std::clamp lets NaN through, and rounding it to an integer later would have no defined result.
  if (!std::isfinite(v)) throw SpeechError(std::string("invalid ") + name + ": expected a finite number");
  return v;
}

std::optional<std::string> string_field(const nlohmann::json& payload, const char* name) {
  auto it = payload.find(name);
  if (it == payload.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) throw SpeechError(std::string("invalid ") + name + ": expected a string");
  return it->get<std::string>();
}

// Counts Unicode characters when the text is valid UTF-8. g_utf8_strlen needs valid input, so
// anything else is measured in bytes.
std::size_t characters(const std::string& s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr)
             ? static_cast<std::size_t>(g_utf8_strlen(s.data(), static_cast<gssize>(s.size())))
             : s.size();
}

// Makes tags comparable: "zh_CN" becomes "zh-cn". The alias table below is written in this form.
std::string normalise_tag(std::string tag) {
  for (char& c : tag) c = c == '_' ? '-' : g_ascii_tolower(c);
  return tag;
}

// Tags whose voices are filed under another code (Chinese voices are filed
// under the spoken language: Mandarin "cmn", Cantonese "yue").
std::string spoken_language(const std::string& tag) {
  static const std::pair<std::string_view, std::string_view> aliases[] = {
      {"zh", "cmn"}, {"zh-cn", "cmn"}, {"zh-sg", "cmn"}, {"zh-tw", "cmn"}, {"zh-hans", "cmn"},
      {"zh-hant", "cmn"}, {"zh-hk", "yue"}, {"zh-mo", "yue"}, {"zh-yue", "yue"},
  };
  for (const auto& [from, to] : aliases)
    if (tag == from) return std::string(to);
  return tag;
}

} // namespace

// Text is limited in bytes, language and voice ID in characters. An empty language or voice ID
// counts as not given, but empty text is an error.
SpeakRequest parse_speak_request(const nlohmann::json& payload) {
  if (!payload.is_object()) throw SpeechError("invalid payload: expected an object");
  SpeakRequest r;
  auto text = string_field(payload, "text");
  if (!text || text->empty()) throw SpeechError("Text cannot be empty");
  if (text->size() > max_text_bytes)
    throw SpeechError("Text too long: " + std::to_string(text->size()) + " bytes (maximum " +
                      std::to_string(max_text_bytes) + ")");
  r.text = std::move(*text);

  r.language = string_field(payload, "language");
  if (r.language && characters(*r.language) > max_language_chars)
    throw SpeechError("Language code too long: " + std::to_string(characters(*r.language)) + " characters (maximum " +
                      std::to_string(max_language_chars) + ")");
  if (r.language && r.language->empty()) r.language.reset();

  r.voice_id = string_field(payload, "voiceId");
  if (r.voice_id) {
    if (characters(*r.voice_id) > max_voice_id_chars)
      throw SpeechError("Voice ID too long: " + std::to_string(characters(*r.voice_id)) + " characters (maximum " +
                        std::to_string(max_voice_id_chars) + ")");
    // The cast matters where char is signed: the bytes of a non-ASCII name would be negative and
    // pass for control characters.
    if (std::any_of(r.voice_id->begin(), r.voice_id->end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
      throw SpeechError("Invalid voice ID - control characters are not allowed");
    if (r.voice_id->empty()) r.voice_id.reset();
  }

  // Out-of-range numbers are pulled to the nearest limit: a rate of 10 becomes 4.0.
  r.rate = std::clamp(number_field(payload, "rate", 1.0), 0.1, 4.0);
  r.pitch = std::clamp(number_field(payload, "pitch", 1.0), 0.5, 2.0);
  r.volume = std::clamp(number_field(payload, "volume", 1.0), 0.0, 1.0);

  if (auto mode = string_field(payload, "queueMode")) {
    if (*mode == "flush") r.queue_mode = QueueMode::flush;
    else if (*mode == "add") r.queue_mode = QueueMode::add;
    else throw SpeechError("invalid queueMode: " + *mode + " (expected \"flush\" or \"add\")");
  }
  return r;
}

// Two straight lines that meet at 1.0, so that 1.0 gives exactly the engine's normal value though
// it is not midway between low and high. For rates from 0.1 to 4.0, 0.55 is (0.55 - 0.1) / 0.9 =
// 0.5, halfway from min to normal, and 2.5 is 1.5 / 3 = 0.5, halfway from normal to max. Needs low
// < 1.0 < high, or a division by zero follows.
int map_around_normal(double value, double low, double high, EngineRange range) {
  value = std::clamp(value, low, high);
  double mapped;
  if (value < 1.0) mapped = range.min + (value - low) / (1.0 - low) * (range.normal - range.min);
  else mapped = range.normal + (value - 1.0) / (high - 1.0) * (range.max - range.normal);
  return std::clamp(static_cast<int>(std::lround(mapped)), range.min, range.max);
}

int engine_rate(double rate) { return map_around_normal(rate, 0.1, 4.0, engine_range); }
int engine_pitch(double pitch) { return map_around_normal(pitch, 0.5, 2.0, engine_range); }
// One straight line, unlike rate and pitch: 0 gives the range's min, 0.5 its midpoint and 1.0 its
// max.
int engine_volume(double volume) {
  const double v = std::clamp(volume, 0.0, 1.0);
  return static_cast<int>(std::lround(engine_range.min + v * (engine_range.max - engine_range.min)));
}

// An exact voice name wins. A name that is not in the list is no error: the choice falls back to
// the language, and without one the result is empty.
std::optional<Voice> choose_voice(const std::vector<Voice>& voices, const std::optional<std::string>& voice_id,
                                  const std::optional<std::string>& language) {
  if (voice_id)
    for (const Voice& v : voices)
      if (v.name == *voice_id) return v;
  if (!language) return std::nullopt;

  const std::string tag = normalise_tag(*language);
  const std::string spoken = spoken_language(tag);
  // Without a hyphen find returns npos, and substr then keeps the whole tag.
  const std::string primary = tag.substr(0, tag.find('-'));
  // Prefer a voice's base variant over its decorated ones.
  auto best = [&](auto matches) -> std::optional<Voice> {
    // Remembers the first decorated match in case no base variant follows; a base variant ends the
    // search at once.
    std::optional<Voice> found;
    for (const Voice& v : voices) {
      if (!matches(normalise_tag(v.language))) continue;
      if (v.variant.empty() || v.variant == "none") return v;
      if (!found) found = v;
    }
    return found;
  };
  // From the closest match to the loosest. "zh_HK" looks for "zh-hk", then for "yue", then for any
  // voice whose tag starts with the part "zh". In the last pass a request for "en-us" can get an
  // "en-gb" voice.
  if (auto v = best([&](const std::string& l) { return l == tag; })) return v;
  if (auto v = best([&](const std::string& l) { return l == spoken; })) return v;
  if (auto v = best([&](const std::string& l) { return l == primary || l.substr(0, l.find('-')) == primary; }))
    return v;
  return std::nullopt;
}

// Voice lines look like "249-name, tab, language, tab, variant". Other lines are skipped,
// including a closing "249 " line, which has a space in place of the hyphen.
std::vector<Voice> parse_voice_list(std::string_view reply) {
  std::vector<Voice> voices;
  while (!reply.empty()) {
    const std::size_t end = reply.find('\n');
    std::string_view line = reply.substr(0, end);
    reply = end == std::string_view::npos ? std::string_view{} : reply.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() < 4 || line.substr(0, 4) != "249-") continue;
    line.remove_prefix(4);
    std::string_view fields[3];
    for (auto& field : fields) {
      // Missing fields come out empty, and whatever follows a third tab is ignored.
      const std::size_t tab = line.find('\t');
      field = line.substr(0, tab);
      line = tab == std::string_view::npos ? std::string_view{} : line.substr(tab + 1);
    }
    if (fields[0].empty()) continue;
    voices.push_back({std::string(fields[0]), std::string(fields[1]), std::string(fields[2])});
  }
  return voices;
}

// The id is the voice's name because choose_voice compares a request's voice ID with that name. A
// variant of "none" or an empty one is told to the page as null.
nlohmann::json voices_json(const std::vector<Voice>& voices) {
  nlohmann::json out = nlohmann::json::array();
  for (const Voice& v : voices) {
    if (v.name.empty()) continue;
    const bool base = v.variant.empty() || v.variant == "none";
    out.push_back({{"id", v.name},
                   {"name", v.name},
                   {"language", v.language},
                   {"variant", base ? nlohmann::json(nullptr) : nlohmann::json(v.variant)}});
  }
  return out;
}

// Builds a small payload and sends it through parse_speak_request, so a preview meets the same
// limits. Only the text and voice ID are carried over; rate, pitch and volume stay at 1.0. Null
// text keeps the sample sentence, but an empty string is refused.
SpeakRequest parse_preview_request(const nlohmann::json& args) {
  if (!args.is_object()) throw SpeechError("invalid arguments: expected an object");
  nlohmann::json payload{{"text", std::string(preview_text)}};
  if (auto it = args.find("text"); it != args.end() && !it->is_null()) payload["text"] = *it;
  if (auto it = args.find("voiceId"); it != args.end()) payload["voiceId"] = *it;
  SpeakRequest r = parse_speak_request(payload);
  if (!r.voice_id) throw SpeechError("Voice ID cannot be empty");
  return r;
}

BackgroundBehavior parse_background_behavior(std::string_view behavior) {
  if (behavior == "continue") return BackgroundBehavior::keep_speaking;
  if (behavior == "pause") return BackgroundBehavior::pause;
  throw SpeechError("invalid behavior: " + std::string(behavior) + " (expected \"continue\" or \"pause\")");
}

// The ID is sent as a string: 7 becomes "7". Any event other than start or end is reported as
// "cancel".
nlohmann::json utterance_event(UtteranceEvent event, int utterance_id) {
  const char* type = event == UtteranceEvent::start ? "start" : event == UtteranceEvent::end ? "end" : "cancel";
  return {{"type", type}, {"utteranceId", std::to_string(utterance_id)}};
}

} // namespace shell::speech
