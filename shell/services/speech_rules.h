// The speech service's rules, as pure functions: validating a speak request,
// clamping its values, mapping them onto the engine's ranges, choosing a voice,
// and the shapes of what the page gets back.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace shell::speech {

class SpeechError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

inline constexpr std::size_t max_text_bytes = 10000;
inline constexpr std::size_t max_language_chars = 35;
inline constexpr std::size_t max_voice_id_chars = 256;

enum class QueueMode { flush, add };

struct SpeakRequest {
  std::string text;
  std::optional<std::string> language;
  std::optional<std::string> voice_id;
  double rate = 1.0;    // clamped to 0.1 ... 4.0
  double pitch = 1.0;   // clamped to 0.5 ... 2.0
  double volume = 1.0;  // clamped to 0.0 ... 1.0
  QueueMode queue_mode = QueueMode::flush;
};

// Validates and clamps the `payload` argument of speech.speak. Throws
// SpeechError with the page's error text.
SpeakRequest parse_speak_request(const nlohmann::json& payload);

// An engine parameter's range, with the value that means "normal".
struct EngineRange {
  int min;
  int normal;
  int max;
};

// speech-dispatcher: rate, pitch and volume all run from -100 to 100.
inline constexpr EngineRange engine_range{-100, 0, 100};

// 1.0 is the engine's normal value; below it the value scales linearly
// between the engine's minimum (at `low`) and normal, above it between
// normal and the maximum (at `high`).
int map_around_normal(double value, double low, double high, EngineRange range);
int engine_rate(double rate);    // 0.1 ... 4.0
int engine_pitch(double pitch);  // 0.5 ... 2.0
int engine_volume(double volume);  // 0.0 ... 1.0, linearly onto the whole range

struct Voice {
  std::string name;
  std::string language;
  std::string variant;
};

// The voice to speak with: the one named by `voice_id` if installed, else the
// best match for `language` (exact tag, then the language the tag stands for,
// then the primary subtag); nothing when none fits.
std::optional<Voice> choose_voice(const std::vector<Voice>& voices, const std::optional<std::string>& voice_id,
                                  const std::optional<std::string>& language);

// The voices in the engine's answer to "LIST SYNTHESIS_VOICES": one line
// "249-NAME<TAB>LANGUAGE<TAB>VARIANT" per voice, then "249 OK ...". Read in
// one pass: the client library's own list walks the answer from its start
// for every voice, which takes seconds for the ~13,000 voices of espeak-ng.
// Lines of another shape are skipped.
std::vector<Voice> parse_voice_list(std::string_view reply);

// The voices as the page gets them from speech.getVoices: [{id, name, language,
// variant}], where `id` is what speech.speak takes as `voiceId` and `variant`
// is null for a voice's base variant. Voices without a name are left out.
nlohmann::json voices_json(const std::vector<Voice>& voices);

// speech.previewVoice: `voiceId` (required, checked as speech.speak checks it)
// and `text` (optional, checked likewise; the sample sentence when absent).
inline constexpr std::string_view preview_text = "你好，我是暖豆";
SpeakRequest parse_preview_request(const nlohmann::json& args);

// What speaking does when the window goes to the background.
enum class BackgroundBehavior { keep_speaking, pause };
BackgroundBehavior parse_background_behavior(std::string_view behavior);

// A message to the page's speech listeners: {type, utteranceId}.
enum class UtteranceEvent { start, end, cancel };
nlohmann::json utterance_event(UtteranceEvent event, int utterance_id);

} // namespace shell::speech
