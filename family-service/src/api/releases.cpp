/*
 * Reads the release list and answers three questions from it: the newest entry per target, the
 * newest for one mobile target, and the update feed for one platform. parseReleases must come
 * first, because the answers rely on its check that target and version are texts. The answers rank
 * entries with compareVersions, and on equal versions the entry listed first wins. They hold
 * pointers into the caller's vector just while they run, and return copies.
 */
#include "api/releases.h"

#include <algorithm>
#include <cctype>
#include <map>

namespace fs {

namespace {

// A text shorter than the prefix compares unequal, so no length check is needed.
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Splits a version into numbers, reading the leading digits of each piece: "v1.2rc3-beta" gives 1,
// 2 and 0, since the second piece stops at "r" and the last has no digits.
std::vector<long long> versionPieces(std::string v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.erase(0, 1);
  std::vector<long long> out;
  std::string piece;
  auto flush = [&] {
    // At most 15 digits are read per piece, which keeps the number within a long long; later
    // digits are ignored.
    long long n = 0;
    std::size_t i = 0;
    while (i < piece.size() && std::isdigit(static_cast<unsigned char>(piece[i])) && i < 15) n = n * 10 + (piece[i++] - '0');
    out.push_back(n);
    piece.clear();
  };
  for (char c : v) {
    if (c == '.' || c == '-' || c == '+' || c == '_') flush();
    else piece += c;
  }
  // The last piece has no separator after it. This call also makes an empty version yield a single
  // 0.
  flush();
  return out;
}

// Copies just the listed keys, so whatever else the stored entry holds, such as its signature,
// stays out of the answer.
nlohmann::json publicEntry(const nlohmann::json& e) {
  nlohmann::json out = {{"version", e.value("version", "")}};
  for (const char* k : {"notes", "mandatory", "url"})
    if (e.contains(k)) out[k] = e[k];
  return out;
}

} // namespace

int compareVersions(const std::string& a, const std::string& b) {
  auto pa = versionPieces(a), pb = versionPieces(b);
  // The shorter list is padded with zeros, so "1.2" equals "1.2.0". Pieces compare as numbers,
  // which puts "1.10" above "1.9".
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    long long x = i < pa.size() ? pa[i] : 0, y = i < pb.size() ? pb[i] : 0;
    if (x != y) return x > y ? 1 : -1;
  }
  return 0;
}

std::vector<Release> parseReleases(const std::string& text) {
  std::vector<Release> out;
  // With the last argument false, bad JSON gives a discarded value instead of an exception, and
  // the result is an empty list.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("releases") || !doc["releases"].is_array()) return out;
  for (const auto& e : doc["releases"]) {
    // The order matters: e is const, and reading a missing key of a const object is not allowed,
    // so contains() has to be asked first.
    if (!e.is_object() || !e.contains("target") || !e["target"].is_string() || !e.contains("version") ||
        !e["version"].is_string())
      continue;
    out.push_back({e["target"].get<std::string>(), e["version"].get<std::string>(), e});
  }
  return out;
}

nlohmann::json versionsAnswer(const std::vector<Release>& releases) {
  nlohmann::json latest = nlohmann::json::object();
  std::map<std::string, const Release*> best;
  for (const auto& r : releases) {
    // The first sight of a target creates a null pointer here, which the next line replaces with
    // that entry.
    auto& b = best[r.target];
    if (!b || compareVersions(r.version, b->version) > 0) b = &r;
  }
  for (const auto& [target, r] : best) latest[target] = publicEntry(r->entry);
  return {{"latest", latest}};
}

std::optional<nlohmann::json> mobileRelease(const std::vector<Release>& releases, const std::string& target) {
  const Release* best = nullptr;
  for (const auto& r : releases)
    if (r.target == target && (!best || compareVersions(r.version, best->version) > 0)) best = &r;
  if (!best) return std::nullopt;
  return publicEntry(best->entry);
}

std::optional<nlohmann::json> feedAnswer(const std::vector<Release>& releases, const std::string& target,
                                         const std::string& arch, const std::string& current) {
  // Entries for "<target>-<arch>" itself or for one package kind of it
  // ("linux-x86_64-deb"), with a download, newer than the running version.
  const std::string key = target + "-" + arch;
  std::vector<const Release*> candidates;
  for (const auto& r : releases) {
    // The added "-" keeps "linux-x86" from matching "linux-x86_64", while "linux-x86_64-deb" still
    // matches "linux-x86_64".
    if (r.target != key && !startsWith(r.target, key + "-")) continue;
    if (compareVersions(r.version, current) <= 0) continue;
    // The feed answer reads both keys later without asking again, so entries lacking one must drop
    // out here.
    if (!r.entry.contains("url") || !r.entry.contains("signature")) continue;
    candidates.push_back(&r);
  }
  if (candidates.empty()) return std::nullopt;
  const Release* best = candidates.front();
  for (const Release* r : candidates)
    if (compareVersions(r->version, best->version) > 0) best = r;
  nlohmann::json out = {{"version", best->version}};
  for (const char* k : {"notes", "pub_date"})
    if (best->entry.contains(k)) out[k] = best->entry[k];
  // One plain entry: its download in the object itself. Otherwise one
  // download per platform key, so each client picks its package kind.
  std::vector<const Release*> same;
  // Collects every candidate of the winning version, by value and not by spelling: "1.2" and
  // "1.2.0" land together.
  for (const Release* r : candidates)
    if (compareVersions(r->version, best->version) == 0) same.push_back(r);
  // A single package-kind entry, such as "linux-x86_64-deb" alone, does not take this form,
  // because its target differs from the key; it is listed under platforms.
  if (same.size() == 1 && same.front()->target == key) {
    out["url"] = best->entry["url"];
    out["signature"] = best->entry["signature"];
    if (best->entry.contains("size")) out["size"] = best->entry["size"];
    return out;
  }
  nlohmann::json platforms = nlohmann::json::object();
  for (const Release* r : same) {
    // Assigning the whole object means that a second entry with the same target replaces the
    // first, including its size.
    platforms[r->target] = {{"url", r->entry["url"]}, {"signature", r->entry["signature"]}};
    // The package's size in bytes: the shell refuses a download much larger.
    if (r->entry.contains("size")) platforms[r->target]["size"] = r->entry["size"];
  }
  out["platforms"] = std::move(platforms);
  return out;
}

} // namespace fs
