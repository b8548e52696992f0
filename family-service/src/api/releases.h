// Releases for the versions endpoint and the update feed, read from the
// data directory's "releases.json" when an operator has put one there:
//   {"releases": [{"target": "linux-x86_64", "version": "0.2.0", "notes": "...",
//                  "mandatory": false, "url": "...", "signature": "...", "pub_date": "..."}]}
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace fs {

// 1, -1 or 0; pieces split at ".", "-", "+", "_", a leading "v" ignored,
// non-numeric pieces count as 0.
int compareVersions(const std::string& a, const std::string& b);

struct Release {
  std::string target;  // "<os>-<arch>" or a mobile target ("android", "ios")
  std::string version;
  nlohmann::json entry;  // the stored object
};

// Parses the file's text; entries without a text target and version are skipped.
std::vector<Release> parseReleases(const std::string& text);

// {"latest": {target: {version, notes?, mandatory?, url?}}} with the greatest
// version per target.
nlohmann::json versionsAnswer(const std::vector<Release>& releases);

// The newest release for the mobile target, or nothing.
std::optional<nlohmann::json> mobileRelease(const std::vector<Release>& releases, const std::string& target);

// The feed's release object for "<target>-<arch>" newer than `current`, or
// nothing (answered with 204). Entries may be for the platform itself or for
// one package kind of it ("linux-x86_64-deb"); the newest version wins, and
// when it has per-kind entries the answer lists them under `platforms`.
std::optional<nlohmann::json> feedAnswer(const std::vector<Release>& releases, const std::string& target,
                                         const std::string& arch, const std::string& current);

} // namespace fs
