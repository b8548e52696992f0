/*
 * Holds the rules for importing media: how a file name becomes a title and episode number, where
 * an episode goes in a list, and whether a file is copied, remuxed or transcoded. The functions
 * work only on the text and values passed in; they open no files and start no tools. For a name,
 * parseEpisodeName finds the number, cuts it out and lets fitTitle judge what remains. For the
 * content, parseProbeJson turns a probe's JSON into ProbeInfo, and planMedia picks the action from
 * it. The remaining helpers read progress lines, time limits, age ranges and titles, and build
 * unique slugs.
 */
#include "media/import_rules.h"

#include "app/glib_extra.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <cmath>
#include <regex>

namespace fs {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compares whole entries of a comma-separated list, because one probe name can cover several
// formats. In "mov,mp4,m4a" the entries tried are "mov", then "mp4" from offset 4; "mp" would
// match none of them.
bool containerIs(const std::string& formatName, std::string_view name) {
  std::string_view f = formatName;
  std::size_t start = 0;
  while (start <= f.size()) {
    std::size_t comma = f.find(',', start);
    if (comma == std::string_view::npos) comma = f.size();
    if (f.substr(start, comma - start) == name) return true;
    start = comma + 1;
  }
  return false;
}

} // namespace

// Formats whose input can name further files or addresses to open, or that do not stand for a
// media file. planMedia refuses them before it looks at anything else.
bool readsOtherFiles(std::string_view formatName) {
  static constexpr std::string_view kReaders[] = {"hls",  "applehttp", "concat", "ffconcat", "dash", "image2",
                                                  "imf",  "sdp",       "rtsp",   "rtp",      "hds",  "webm_dash_manifest",
                                                  "lavfi", "tee",      "data"};
  const std::string name(formatName);
  for (auto r : kReaders)
    if (containerIs(name, r)) return true;
  return false;
}

// Orders names the way people count, so "a2" comes before "a10". Both texts are walked together:
// digit runs are compared as numbers, anything else byte by byte. Equal texts give false, as a
// sort's ordering requires.
bool naturalLess(std::string_view a, std::string_view b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && isDigit(a[ei])) ++ei;
      while (ej < b.size() && isDigit(b[ej])) ++ej;
      // Compare by value: skip leading zeros, then the longer run is larger.
      std::size_t zi = i, zj = j;
      while (zi + 1 < ei && a[zi] == '0') ++zi;
      while (zj + 1 < ej && b[zj] == '0') ++zj;
      // Without leading zeros, more digits means a larger number, and equal lengths compare as
      // text. Nothing is converted to an integer, so a run of any length cannot overflow. The last
      // digit is kept, so "000" counts as "0".
      std::string_view na = a.substr(zi, ei - zi), nb = b.substr(zj, ej - zj);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      if (ei - i != ej - j) return ei - i < ej - j;  // "02" after "2"
      i = ei;
      j = ej;
      continue;
    }
    // The comparison is unsigned so that bytes of multi-byte UTF-8 characters sort after ASCII
    // even where char is signed.
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  // One text has run out here; the one with less left is the prefix and sorts first.
  return a.size() - i < b.size() - j;
}

// Drops the folders and the extension and turns underscores into spaces. A dot in first place is
// not taken for an extension, so ".mp4" stays whole. If nothing usable is left, the full name is
// tried: "___.mp4" becomes three blanks, which trim to nothing, so the title is "___.mp4".
std::optional<std::string> titleFromFileName(std::string_view fileName) {
  std::string name(fileName);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::string base = name;
  if (auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  std::replace(base.begin(), base.end(), '_', ' ');
  if (auto t = fitTitle(base)) return t;
  return fitTitle(name);
}

namespace {

bool isControl(gunichar c) { return c < 0x20 || (c >= 0x7f && c < 0xa0); }
// Marks that turn the direction of the text around them.
bool isDirectionMark(gunichar c) {
  return c == 0x200e || c == 0x200f || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

} // namespace

// Makes a title fit where cleanTitle would refuse it: text that is too long is cut, not rejected.
// Invalid UTF-8, control characters, direction marks and blank text still give no title. GLib's
// validation also refuses embedded NUL bytes, so the loop below sees the whole text.
std::optional<std::string> fitTitle(std::string_view text) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::nullopt;
  std::string t(text);
  for (const char* p = t.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (isControl(c) || isDirectionMark(c)) return std::nullopt;
  }
  auto notSpace = [](unsigned char c) { return !g_ascii_isspace(c); };
  t.erase(t.begin(), std::find_if(t.begin(), t.end(), notSpace));
  t.erase(std::find_if(t.rbegin(), t.rend(), notSpace).base(), t.end());
  // The limit counts characters, not bytes: 60 Chinese characters take 180 bytes and still fit.
  // The cut may fall just after a space, hence the second trim.
  if (g_utf8_strlen(t.c_str(), -1) > 60) {
    t.resize(static_cast<std::size_t>(g_utf8_offset_to_pointer(t.c_str(), 60) - t.c_str()));
    t.erase(std::find_if(t.rbegin(), t.rend(), notSpace).base(), t.end());
  }
  if (t.empty()) return std::nullopt;
  return t;
}

std::string printableName(std::string_view name) {
  std::string out;
  const char* p = name.data();
  const char* end = p + name.size();
  char buffer[16];
  while (p < end) {
    // GLib returns -1 for an invalid sequence and -2 for an incomplete one. Only one byte is then
    // escaped and skipped, so reading picks up again at the next valid character.
    gunichar c = g_utf8_get_char_validated(p, end - p);
    if (c == static_cast<gunichar>(-1) || c == static_cast<gunichar>(-2) || c == 0) {
      g_snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned char>(*p));
      out += buffer;
      ++p;
      continue;
    }
    const char* next = g_utf8_next_char(p);
    if (isControl(c) || isDirectionMark(c)) {
      g_snprintf(buffer, sizeof buffer, c < 0x100 ? "\\x%02x" : "\\u{%04x}", c);
      out += buffer;
    } else {
      out.append(p, next);
    }
    p = next;
  }
  return out;
}

namespace {

// The value of a number in ASCII or full-width digits, or in Chinese
// numerals ("十二", "二十一", "一百零五", "两").
std::optional<std::int64_t> numberValue(const std::string& text) {
  // Decimal digits gather in digits. For Chinese numerals, current holds the last digit until a
  // unit multiplies it into total: "一百零五" gives 1 × 100, then 0, then 5, so 100 + 5 = 105.
  std::int64_t total = 0, digits = 0, current = 0;
  bool any = false, han = false;
  for (const char* p = text.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    int d = g_unichar_digit_value(c);
    if (d >= 0) {
      if (han) return std::nullopt;
      digits = digits * 10 + d;
      // Stops far below the 64-bit limit, so the multiplication above cannot overflow on a long
      // run of digits.
      if (digits > 100000000) return std::nullopt;
      any = true;
      continue;
    }
    han = true;
    static const std::pair<gunichar, int> kDigits[] = {{0x96f6, 0}, {0x3007, 0}, {0x4e00, 1}, {0x4e8c, 2}, {0x4e24, 2},
                                                       {0x4e09, 3}, {0x56db, 4}, {0x4e94, 5}, {0x516d, 6}, {0x4e03, 7},
                                                       {0x516b, 8}, {0x4e5d, 9}};
    static const std::pair<gunichar, int> kUnits[] = {{0x5341, 10}, {0x767e, 100}, {0x5343, 1000}};
    bool known = false;
    for (auto [ch, v] : kDigits)
      if (c == ch) current = v, known = true;
    // A unit with no digit before it counts once: "十二" is 1 × 10 + 2 = 12.
    for (auto [ch, v] : kUnits)
      if (c == ch) total += (current == 0 ? 1 : current) * v, current = 0, known = true;
    if (!known) return std::nullopt;
    any = true;
  }
  if (!any) return std::nullopt;
  return han ? total + current : digits;
}

// Tests for a separator at byte i and returns its length in width. Several marks are two or three
// bytes long, so they are compared as strings and callers must step by width.
bool isSeparatorAt(const std::string& s, std::size_t i, std::size_t& width) {
  static const char* kMarks[] = {" ", "-", ".", "_", ":", "|", "~", "#", "·", "：", "、", "—", "–", "－", "．", "　", "，", ","};
  for (const char* m : kMarks) {
    std::size_t n = std::char_traits<char>::length(m);
    if (s.compare(i, n, m) == 0) {
      width = n;
      return true;
    }
  }
  return false;
}

std::string trimSeparators(std::string s) {
  std::size_t w = 0;
  while (!s.empty() && isSeparatorAt(s, 0, w)) s.erase(0, w);
  // Marks can only be recognised from their first byte, so the end is probed one, two and three
  // bytes back, three being the longest mark. The match must finish exactly at the end of the
  // text. After each cut the search starts over, which removes mixed runs such as " - ".
  for (bool cut = true; cut && !s.empty();) {
    cut = false;
    for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      std::size_t at = s.size() - back;
      if (isSeparatorAt(s, at, w) && at + w == s.size()) {
        s.erase(at);
        cut = true;
        break;
      }
    }
  }
  // Brackets left empty by the number: "[]", "()", "【】", "（）".
  for (const char* empty : {"[]", "()", "【】", "（）"}) {
    // Searching again after each erase also clears nested pairs: "[[]]" becomes "[]" and then
    // nothing.
    for (auto at = s.find(empty); at != std::string::npos; at = s.find(empty)) s.erase(at, std::strlen(empty));
  }
  return s;
}

// Where the number's wording lies in the base name, as byte offsets with end exclusive;
// parseEpisodeName cuts this span out of the title.
struct Match {
  std::size_t start = 0, end = 0;
  std::int64_t number = 0;
  bool fromChinese = false;  // "第…集": the words themselves are the fallback title
};

// Tries the patterns from the most explicit wording to a bare leading number, and the first
// readable one wins. The order matters: in "01. Show S02E05" the season form must be found before
// the leading 01.
std::optional<Match> findEpisodeNumber(const std::string& base) {
  // std::regex over char sees bytes, so a full-width digit or Chinese numeral must be an
  // alternative of its own; inside a bracket class its bytes would count as separate characters.
  static const std::string digits = "(?:[0-9]|０|１|２|３|４|５|６|７|８|９)+";
  static const std::string han = "(?:零|〇|一|二|两|三|四|五|六|七|八|九|十|百|千)+";
  static const std::regex chinese("第\\s*(" + digits + "|" + han +
                                  ")\\s*(?:集|话|話|回|期|本|册|冊|卷|课|課|章|节|節|首)");
  // The first group holds the character before the S, which must not be a letter. The match is
  // reported from the end of that group, so this character stays with the title.
  static const std::regex season("(^|[^A-Za-z])S(\\d{1,3})\\s*[._ -]?\\s*E(\\d{1,4})(?![0-9])", std::regex::icase);
  static const std::regex ep("(^|[^A-Za-z])(?:EP|Episode)\\s*[._-]?\\s*(\\d{1,4})(?![0-9])", std::regex::icase);
  static const std::regex e("(^|[^A-Za-z])E(\\d{1,4})(?![0-9A-Za-z])", std::regex::icase);
  // Takes a number only at the start of the name: followed by a mark ("01. Name"), making up the
  // whole name ("12"), or in brackets ("[07]"). The digit check after the mark keeps "3.14" from
  // being read as episode 3.
  static const std::regex leading("^(?:(\\d{1,4})\\s*(?:\\.|-|、|\\)|．|:|：)(?![0-9])|(\\d{1,4})$|[\\[(【（]\\s*(\\d{1,4})\\s*[\\])】）])");
  std::smatch m;
  // Both helpers read m by reference, so they describe the latest successful search.
  auto at = [&](int group) { return static_cast<std::size_t>(m.position(group)); };
  auto end = [&](int group) { return static_cast<std::size_t>(m.position(group) + m.length(group)); };
  if (std::regex_search(base, m, chinese)) {
    auto n = numberValue(m[1].str());
    if (n) return Match{at(0), end(0), *n, true};
  }
  // Season and episode share one number that sorts by season first: S02E05 gives 2 × 10000 + 5 =
  // 20005. Episodes have at most four digits, so they cannot spill into the season.
  if (std::regex_search(base, m, season))
    return Match{end(1), end(0), std::stoll(m[2].str()) * 10000 + std::stoll(m[3].str()), false};
  if (std::regex_search(base, m, ep)) return Match{end(1), end(0), std::stoll(m[2].str()), false};
  if (std::regex_search(base, m, e)) return Match{end(1), end(0), std::stoll(m[2].str()), false};
  if (std::regex_search(base, m, leading)) {
    for (int g = 1; g <= 3; ++g)
      if (m[g].matched) return Match{0, end(0), std::stoll(m[g].str()), false};
  }
  return std::nullopt;
}

} // namespace

// "Show_S02E05_The Cat.mp4" becomes "Show S02E05 The Cat"; bytes 5 to 11 are the match, "Show" and
// "The Cat" are left on either side, and the result is number 20005 with the title "Show The Cat".
EpisodeName parseEpisodeName(std::string_view fileName) {
  EpisodeName out;
  std::string name(fileName);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::string base = name;
  if (auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  std::replace(base.begin(), base.end(), '_', ' ');
  auto whole = titleFromFileName(name);
  if (!whole) return out;  // control characters: no title at all
  // The whole name is set as title first, so the returns below without a number still carry one.
  out.title = *whole;
  if (!g_utf8_validate(base.data(), static_cast<gssize>(base.size()), nullptr)) return out;
  auto match = findEpisodeNumber(base);
  if (!match) return out;
  out.number = match->number;
  std::string left = trimSeparators(base.substr(0, match->start));
  std::string right = trimSeparators(base.substr(match->end));
  std::string rest = left.empty() ? right : right.empty() ? left : left + " " + right;
  // When the name holds nothing but the number, a title is made from it. "第3集" keeps its own
  // words, while S02E05 takes 20005 % 10000 = 5 and becomes "第5集", without the season.
  if (auto t = fitTitle(rest)) out.title = *t;
  else if (match->fromChinese) out.title = *fitTitle(base.substr(match->start, match->end - match->start));
  else out.title = "第" + std::to_string(match->number % 10000) + "集";
  return out;
}

// Numbered episodes come before unnumbered ones. Equal numbers, or none on either side, fall back
// to the natural order of the names.
bool episodeKeyLess(const EpisodeKey& a, const EpisodeKey& b) {
  if (a.number && b.number) {
    if (*a.number != *b.number) return *a.number < *b.number;
    return naturalLess(a.name, b.name);
  }
  if (a.number || b.number) return a.number.has_value();
  return naturalLess(a.name, b.name);
}

// Returns the index just behind the last entry that does not sort after the key, so equal keys go
// behind those already there. With 1, 2, 4 and a new 3 the result is 2; an empty list gives 0. The
// list need not be sorted and its order is left alone.
std::size_t placeAmong(const std::vector<EpisodeKey>& existing, const EpisodeKey& key) {
  std::size_t place = 0;
  for (std::size_t i = 0; i < existing.size(); ++i)
    if (!episodeKeyLess(key, existing[i])) place = i + 1;
  return place;
}

bool ProbeInfo::hasVideo() const { return firstVideo() != nullptr; }
bool ProbeInfo::hasAudio() const { return firstAudio() != nullptr; }

// An embedded cover is reported as a video stream too; skipping it keeps a song with artwork from
// counting as a video. The pointer leads into streams and is valid only while that vector is
// unchanged.
const ProbeStream* ProbeInfo::firstVideo() const {
  for (const auto& s : streams)
    if (s.codecType == "video" && !s.attachedPicture) return &s;
  return nullptr;
}
const ProbeStream* ProbeInfo::firstAudio() const {
  for (const auto& s : streams)
    if (s.codecType == "audio") return &s;
  return nullptr;
}
const ProbeStream* ProbeInfo::coverArt() const {
  for (const auto& s : streams)
    if (s.codecType == "video" && s.attachedPicture) return &s;
  return nullptr;
}

// Only a format object is required; other fields stay at their defaults when absent or of the
// wrong type. Each type is checked before reading because nlohmann's conversions throw on a
// mismatch, whereas this parse call reports bad JSON as a discarded value.
std::optional<ProbeInfo> parseProbeJson(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("format") || !j["format"].is_object()) return std::nullopt;
  ProbeInfo info;
  const auto& f = j["format"];
  if (f.contains("format_name") && f["format_name"].is_string()) info.formatName = f["format_name"];
  // The duration arrives as text and is parsed independently of the locale. It must be a finite
  // positive number with nothing after it; "N/A" leaves it unset, and planMedia then refuses the
  // file.
  if (f.contains("duration") && f["duration"].is_string()) {
    const std::string d = f["duration"];
    char* end = nullptr;
    double v = g_ascii_strtod(d.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(v) && v > 0) info.duration = v;
  }
  // Tag names differ in case between formats ("title", "TITLE", "Title").
  auto readTags = [&info](const nlohmann::json& owner) {
    if (!owner.contains("tags") || !owner["tags"].is_object()) return;
    for (const auto& [key, value] : owner["tags"].items()) {
      if (!value.is_string()) continue;
      GCharPtr lower(g_ascii_strdown(key.c_str(), -1));
      std::string k = lower.get(), v = value.get<std::string>();
      // The first non-empty value is kept, so the order of the readTags calls decides which source
      // wins.
      if (k == "title" && info.tagTitle.empty()) info.tagTitle = v;
      else if (k == "album" && info.tagAlbum.empty()) info.tagAlbum = v;
      else if ((k == "track" || k == "tracknumber") && !info.tagTrack) {
        std::int64_t n = 0;
        auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
        // Accepts a plain number or the "track/total" form: "3/12" stops at the slash and gives 3.
        // Zero, negative values and anything from 100000 up are ignored.
        if (ec == std::errc() && end != v.data() && (end == v.data() + v.size() || *end == '/') && n > 0 && n < 100000)
          info.tagTrack = n;
      }
    }
  };
  readTags(f);
  // Some containers keep their tags on the audio stream. The first one fills only the gaps the
  // format's own tags left, and later audio streams are not consulted.
  if (j.contains("streams") && j["streams"].is_array()) {
    for (const auto& s : j["streams"]) {
      if (s.is_object() && s.contains("codec_type") && s["codec_type"] == "audio") {
        readTags(s);
        break;
      }
    }
    for (const auto& s : j["streams"]) {
      if (!s.is_object()) continue;
      ProbeStream ps;
      if (s.contains("codec_type") && s["codec_type"].is_string()) ps.codecType = s["codec_type"];
      if (s.contains("codec_name") && s["codec_name"].is_string()) ps.codecName = s["codec_name"];
      if (s.contains("disposition") && s["disposition"].is_object() && s["disposition"].contains("attached_pic") &&
          s["disposition"]["attached_pic"].is_number_integer())
        ps.attachedPicture = s["disposition"]["attached_pic"].get<int>() != 0;
      info.streams.push_back(std::move(ps));
    }
  }
  return info;
}

// Chooses the cheapest way to a playable file. A refusal returns early with only reason filled in,
// so callers should look at reason before using the other fields.
MediaPlan planMedia(const std::string& type, const ProbeInfo& info) {
  MediaPlan p;
  if (readsOtherFiles(info.formatName)) {
    p.reason = "是播放列表之类的文件，不是媒体文件";
    return p;
  }
  if (!info.duration) {
    p.reason = "无法读取时长（文件损坏或不是媒体文件）";
    return p;
  }
  const bool mp4 = containerIs(info.formatName, "mp4") || containerIs(info.formatName, "mov");
  if (type == "video") {
    const ProbeStream* v = info.firstVideo();
    if (!v) {
      p.reason = "没有视频画面";
      return p;
    }
    const ProbeStream* a = info.firstAudio();
    p.mediaType = "video";
    p.extension = "mp4";
    // H.264 with AAC, MP3 or no sound can keep its streams: it is copied if already in an MP4
    // family container and otherwise only remuxed. Any other codec, such as HEVC inside an MP4,
    // means transcoding.
    const bool videoOk = v->codecName == "h264";
    const bool audioOk = !a || a->codecName == "aac" || a->codecName == "mp3";
    if (videoOk && audioOk) p.action = mp4 ? MediaAction::Copy : MediaAction::Remux;
    else p.action = MediaAction::Transcode;
    return p;
  }
  if (type == "music") {
    const ProbeStream* a = info.firstAudio();
    if (!a) {
      p.reason = "没有声音";
      return p;
    }
    p.mediaType = "audio";
    // A real video stream rules out a plain copy for music. Cover art does not stop an MP3 from
    // being copied, but an M4A with cover art is transcoded.
    const bool pictureFree = !info.hasVideo();
    if (pictureFree && containerIs(info.formatName, "mp3") && a->codecName == "mp3") {
      p.action = MediaAction::Copy;
      p.extension = "mp3";
    } else if (pictureFree && mp4 && a->codecName == "aac" && !info.coverArt()) {
      p.action = MediaAction::Copy;
      p.extension = "m4a";
    } else {
      p.action = MediaAction::Transcode;
      p.extension = "m4a";
    }
    return p;
  }
  p.reason = "不支持的类型";
  return p;
}

// Reads one progress line of the converter; other lines give no value. Both keys are taken as
// microseconds, since ffmpeg writes that unit under out_time_ms as well. For a 120 second file,
// out_time_us=30000000 is 30 s, so 25.
std::optional<int> progressPercent(std::string_view line, double durationSeconds) {
  if (!(durationSeconds > 0)) return std::nullopt;
  std::string_view value;
  for (std::string_view key : {"out_time_us=", "out_time_ms="}) {
    if (line.substr(0, key.size()) == key) value = line.substr(key.size());
  }
  if (value.empty()) return std::nullopt;
  while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
  std::int64_t us = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), us);
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  double pct = us / 1e6 / durationSeconds * 100.0;
  // Negative times become 0 and times past the expected end become 100; fractions are dropped, so
  // 99.9 shows as 99.
  return static_cast<int>(std::clamp(pct, 0.0, 100.0));
}

// Ten minutes of media allow 60 + 4 × 600 = 2460 seconds, an unknown length 120. The ceiling caps
// both, and a ceiling below 1 counts as 1.
double toolSeconds(std::optional<double> mediaSeconds, int ceilingSeconds) {
  // A minute to start and settle, then four times the media's own length:
  // a conversion on a busy laptop runs at a fraction of real time.
  double allowed = 60.0 + (mediaSeconds && *mediaSeconds > 0 ? 4.0 * *mediaSeconds : 60.0);
  return std::min(allowed, static_cast<double>(std::max(ceilingSeconds, 1)));
}

// "3-6" gives 3 and 6, and a single "5" gives 5 and 5. Ages run from 0 to 18; a missing side as in
// "3-", a reversed range or trailing characters give no result.
std::optional<std::pair<int, int>> parseAgeRange(std::string_view text) {
  auto number = [](std::string_view s) -> std::optional<int> {
    int v = 0;
    if (s.empty() || s.size() > 2) return std::nullopt;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size() || v < 0 || v > 18) return std::nullopt;
    return v;
  };
  auto dash = text.find('-');
  auto lo = number(text.substr(0, dash));
  auto hi = dash == std::string_view::npos ? lo : number(text.substr(dash + 1));
  if (!lo || !hi || *lo > *hi) return std::nullopt;
  return std::make_pair(*lo, *hi);
}

// A run of dropped characters is remembered in dash and written as one hyphen only when another
// kept character follows. "Hello, World!" therefore becomes "hello-world", with no hyphen at
// either end.
std::string slugForTitle(const std::string& title, const std::set<std::string>& taken) {
  std::string out;
  bool dash = false;
  for (unsigned char c : title) {
    // Bytes of multi-byte UTF-8 characters stay; ASCII keeps letters and digits only.
    bool keep = c >= 0x80 || g_ascii_isalnum(c);
    if (keep) {
      if (dash && !out.empty()) out += '-';
      dash = false;
      out += static_cast<char>(g_ascii_tolower(c));
    } else {
      dash = true;
    }
  }
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) out.clear();
  // The limit is 60 bytes, and the cut moves back to the start of a character. One letter and 20
  // Chinese characters make 61 bytes; byte 60 lies inside the last character, so the cut drops to
  // 58. A number added below comes on top of this limit.
  if (out.size() > 60) {
    std::size_t cut = 60;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  if (out.empty()) out = "collection";
  if (!taken.count(out)) return out;
  for (int n = 2;; ++n) {
    std::string candidate = out + "-" + std::to_string(n);
    if (!taken.count(candidate)) return candidate;
  }
}

// For titles that must be taken as given or not at all: apart from trimming the ends nothing is
// altered, and more than 60 characters is a refusal. The byte check after trimming also refuses
// tabs and line breaks inside the text.
std::optional<std::string> cleanTitle(std::string_view text) {
  std::string t(text);
  if (!g_utf8_validate(t.data(), static_cast<gssize>(t.size()), nullptr)) return std::nullopt;
  auto notSpace = [](unsigned char c) { return !g_ascii_isspace(c); };
  t.erase(t.begin(), std::find_if(t.begin(), t.end(), notSpace));
  t.erase(std::find_if(t.rbegin(), t.rend(), notSpace).base(), t.end());
  if (t.empty() || g_utf8_strlen(t.c_str(), -1) > 60) return std::nullopt;
  for (unsigned char c : t)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  return t;
}

// substr shortens itself to what is there, so a head of fewer than five bytes simply compares
// unequal.
bool looksLikePdf(std::string_view head) { return head.substr(0, 5) == "%PDF-"; }

} // namespace fs
