#include "media/import_rules.h"

#include <glib.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace fs {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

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
      std::string_view na = a.substr(zi, ei - zi), nb = b.substr(zj, ej - zj);
      if (na.size() != nb.size()) return na.size() < nb.size();
      if (na != nb) return na < nb;
      if (ei - i != ej - j) return ei - i < ej - j;  // "02" after "2"
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
    ++i;
    ++j;
  }
  return a.size() - i < b.size() - j;
}

std::string titleFromFileName(std::string_view fileName) {
  std::string name(fileName);
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  std::string base = name;
  if (auto dot = base.rfind('.'); dot != std::string::npos && dot > 0) base = base.substr(0, dot);
  std::replace(base.begin(), base.end(), '_', ' ');
  auto notSpace = [](unsigned char c) { return !g_ascii_isspace(c); };
  base.erase(base.begin(), std::find_if(base.begin(), base.end(), notSpace));
  base.erase(std::find_if(base.rbegin(), base.rend(), notSpace).base(), base.end());
  return base.empty() ? name : base;
}

bool ProbeInfo::hasVideo() const { return firstVideo() != nullptr; }
bool ProbeInfo::hasAudio() const { return firstAudio() != nullptr; }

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

std::optional<ProbeInfo> parseProbeJson(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("format") || !j["format"].is_object()) return std::nullopt;
  ProbeInfo info;
  const auto& f = j["format"];
  if (f.contains("format_name") && f["format_name"].is_string()) info.formatName = f["format_name"];
  if (f.contains("duration") && f["duration"].is_string()) {
    const std::string d = f["duration"];
    char* end = nullptr;
    double v = g_ascii_strtod(d.c_str(), &end);
    if (end && *end == '\0' && std::isfinite(v) && v > 0) info.duration = v;
  }
  if (j.contains("streams") && j["streams"].is_array()) {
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

MediaPlan planMedia(const std::string& type, const ProbeInfo& info) {
  MediaPlan p;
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
  return static_cast<int>(std::clamp(pct, 0.0, 100.0));
}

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

bool looksLikePdf(std::string_view head) { return head.substr(0, 5) == "%PDF-"; }

} // namespace fs
