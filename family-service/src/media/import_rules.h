// Pure rules of the media import: the order and titles of episodes, what the
// players can play as it is and what is converted, ffprobe's and ffmpeg's
// outputs, age ranges and collection slugs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace fs {

// Natural order of file names: runs of ASCII digits compare by value
// ("第2集" before "第10集", "2.mp4" before "10.mp4"), the rest byte by byte.
bool naturalLess(std::string_view a, std::string_view b);

// An episode title from a file name: the base name without its extension,
// underscores as spaces, trimmed, cut to 60 characters; the whole name when
// that leaves nothing. Nullopt when the name holds control characters.
std::optional<std::string> titleFromFileName(std::string_view fileName);

// What a file's name says about its place in a series: the episode number
// ("第N集", "第十二话", "EP3", "E03", "S01E02", "3." or "3 -" at the start, a
// name that is only a number) and the title without it and its separators.
struct EpisodeName {
  std::optional<std::int64_t> number;  // seasons count first: S02E01 is 20001
  std::string title;                   // fitTitle's rule; "" when the name breaks it
};
EpisodeName parseEpisodeName(std::string_view fileName);

// The order of episodes: numbered ones by number, then the rest in natural
// order of their names.
struct EpisodeKey {
  std::optional<std::int64_t> number;
  std::string name;
};
bool episodeKeyLess(const EpisodeKey& a, const EpisodeKey& b);

// Where a new episode goes among a collection's episodes in their current
// order (which the parents may have changed by hand): after the last one
// that comes before it or with it, at the start when none does.
std::size_t placeAmong(const std::vector<EpisodeKey>& existing, const EpisodeKey& key);

// A title from a file name or a tag: valid UTF-8 without control characters,
// trimmed, cut to 60 characters on a character boundary; nullopt when that
// leaves nothing or the text breaks the rule.
std::optional<std::string> fitTitle(std::string_view text);

// A name as it may be printed to a terminal or a log: control characters,
// direction overrides and bytes that are not UTF-8 become \xNN / \u{NNNN}.
std::string printableName(std::string_view name);

struct ProbeStream {
  std::string codecType;  // "video", "audio", ...
  std::string codecName;  // "h264", "aac", ...
  bool attachedPicture = false;  // embedded cover art
};

struct ProbeInfo {
  std::string formatName;  // ffprobe's format_name, e.g. "mov,mp4,m4a,3gp,3g2,mj2"
  std::optional<double> duration;
  std::vector<ProbeStream> streams;
  // Tags (ID3, Vorbis comments, MP4): of the file, else of its first audio stream.
  std::string tagTitle;
  std::string tagAlbum;
  std::optional<std::int64_t> tagTrack;  // "3" or "3/12"
  bool hasVideo() const;  // a real picture stream, not cover art
  bool hasAudio() const;
  const ProbeStream* firstVideo() const;
  const ProbeStream* firstAudio() const;
  const ProbeStream* coverArt() const;
};

// Reads `ffprobe -print_format json -show_format -show_streams`.
std::optional<ProbeInfo> parseProbeJson(std::string_view json);

enum class MediaAction {
  Copy,       // playable as it is
  Remux,      // playable streams in a container the players do not take: copied into MP4
  Transcode,  // converted to H.264/AAC MP4 (video) or AAC in M4A (music)
  Refuse,
};

struct MediaPlan {
  MediaAction action = MediaAction::Refuse;
  std::string extension;  // of the stored file: "mp4", "mp3", "m4a", "pdf"
  std::string mediaType;  // the episode's mediaType: "video", "audio", "pdf"
  std::string reason;     // why it is refused
};

// True for containers that name other files or addresses to read (playlists,
// concatenation lists, image sequences, session descriptions): never input.
bool readsOtherFiles(std::string_view formatName);

// What to do with a probed file for a collection of `type` ("video", "music").
MediaPlan planMedia(const std::string& type, const ProbeInfo& info);

// The percent of a conversion from one line of `ffmpeg -progress` output
// ("out_time_us=..." or "out_time_ms=..." — both in microseconds); nullopt
// for other lines or an unknown duration. Clamped to 0..100.
std::optional<int> progressPercent(std::string_view line, double durationSeconds);

// The longest any one run of an outside tool may take unless the settings say otherwise (4 h).
inline constexpr int kToolCeilingSeconds = 4 * 3600;
// The wall time allowed to one run of a tool on media of `mediaSeconds`
// (unknown: a fixed allowance), never more than `ceilingSeconds`.
double toolSeconds(std::optional<double> mediaSeconds, int ceilingSeconds);

// Covers are scaled into this square and stored at most this large.
inline constexpr int kCoverPixels = 800;
inline constexpr std::int64_t kCoverBytes = 300 * 1024;

// "3-5" or "3" (min = max); ages 0..18, min <= max.
std::optional<std::pair<int, int>> parseAgeRange(std::string_view text);

// A slug for a new collection: the title with spaces and URL-unsafe marks
// turned into "-", trimmed to 60 bytes on a character boundary; "-2", "-3"...
// when `taken` has it; "collection" when nothing is left.
std::string slugForTitle(const std::string& title, const std::set<std::string>& taken);

// A title typed by a parent or taken from the command line: valid UTF-8,
// trimmed, 1 to 60 characters, no control characters.
std::optional<std::string> cleanTitle(std::string_view text);

// True for the magic number of a PDF file.
bool looksLikePdf(std::string_view head);

} // namespace fs
