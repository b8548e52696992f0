/*
 * Turns untrusted JSON bodies into checked structs, or into an error text for the client.
 * parseJsonObject comes first, and the readers then pull fields out through small helpers that
 * return nullopt instead of throwing. The first failed check decides the error text, so the order
 * of checks is visible to clients. Nothing here keeps state between calls.
 */
#include "api/json_bodies.h"

#include <cmath>
#include <set>

namespace fs {

namespace {

const std::set<std::string, std::less<>>& activityActions() {
  static const std::set<std::string, std::less<>> actions = {"open_app", "view_collection", "play",
                                                             "switch_episode", "complete", "exit", "read"};
  return actions;
}

// A missing field and one of another type look the same to the caller: nullopt. An empty string is
// still a value.
std::optional<std::string> textField(const nlohmann::json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A whole number from 0 to `max` (an integral float is accepted); nullopt otherwise.
std::optional<std::int64_t> countField(const nlohmann::json& body, const char* name, std::int64_t max) {
  auto it = body.find(name);
  if (it == body.end()) return std::nullopt;
  if (it->is_number_integer()) {
    // Compared as unsigned, because a value above the int64 range would turn negative if converted
    // first.
    if (it->is_number_unsigned()) {
      auto v = it->get<std::uint64_t>();
      return v <= static_cast<std::uint64_t>(max) ? std::optional<std::int64_t>(static_cast<std::int64_t>(v)) : std::nullopt;
    }
    auto v = it->get<std::int64_t>();
    return v >= 0 && v <= max ? std::optional<std::int64_t>(v) : std::nullopt;
  }
  if (it->is_number_float()) {
    double d = it->get<double>();
    // The range is checked before the cast, which is undefined for a double that does not fit. 3.0
    // gives 3, while 2.5 is refused.
    if (std::isfinite(d) && d >= 0 && d <= static_cast<double>(max) && std::floor(d) == d) return static_cast<std::int64_t>(d);
  }
  return std::nullopt;
}

constexpr std::int64_t kMaxPagesTurned = 100000;
constexpr std::int64_t kMaxReadSeconds = 24 * 3600;

} // namespace

std::optional<nlohmann::json> parseJsonObject(std::string_view text) {
  // With exceptions turned off, malformed text gives a discarded value, tested below.
  auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  return body;
}

std::optional<std::int64_t> optionalIntegerField(const nlohmann::json& body, const char* name, bool& bad) {
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) return std::nullopt;
  const auto& v = *it;
  // An unsigned value of 2^63 or more becomes negative in this conversion, so it fails the test
  // and ends as bad.
  if (v.is_number_integer() && v.get<std::int64_t>() > 0) return v.get<std::int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::isfinite(d) && d > 0 && d < 1e15 && std::floor(d) == d) return static_cast<std::int64_t>(d);
  }
  // Only ever set, never cleared, so one flag can cover several calls, as in readActivity.
  bad = true;
  return std::nullopt;
}

std::optional<std::string> readPasscode(const nlohmann::json& body) { return textField(body, "passcode"); }

SnapshotReportResult readSnapshotReport(const nlohmann::json& b) {
  auto key = textField(b, "key");
  auto kind = textField(b, "kind");
  auto device = textField(b, "deviceClass");
  // The limit counts bytes, not characters.
  if (!key || key->empty() || key->size() > 200) return {std::nullopt, "缺少 key"};
  if (!kind || (*kind != "remind" && *kind != "pause")) return {std::nullopt, "kind 应为 \"remind\" 或 \"pause\""};
  auto distance = b.find("distanceCm");
  if (distance == b.end() || !distance->is_number() || !std::isfinite(distance->get<double>()) ||
      distance->get<double>() < 0 || distance->get<double>() > 10000)
    return {std::nullopt, "distanceCm 应为 0 到 10000 之间的数字"};
  if (!device || (*device != "app" && *device != "pad" && *device != "pc"))
    return {std::nullopt, "deviceClass 应为 \"app\"、\"pad\" 或 \"pc\""};
  return {SnapshotReportBody{*key, *kind, distance->get<double>(), *device}, {}};
}

ActivityResult readActivity(const nlohmann::json& b) {
  auto action = textField(b, "action");
  if (!action || !activityActions().count(*action)) return {std::nullopt, "action 不是已知的动作"};
  bool bad = false;
  ActivityBody out;
  out.action = *action;
  out.collectionId = optionalIntegerField(b, "collectionId", bad);
  out.episodeId = optionalIntegerField(b, "episodeId", bad);
  if (bad) return {std::nullopt, "collectionId 或 episodeId 不属于这个家庭"};
  // Page and second counts sent with any other action are ignored and stay empty.
  if (out.action == "read") {
    out.pagesTurned = countField(b, "pagesTurned", kMaxPagesTurned);
    out.seconds = countField(b, "seconds", kMaxReadSeconds);
    // Tests whether the values are present, not whether they are nonzero: a book closed at once
    // with 0 pages and 0 seconds is accepted.
    if (!out.pagesTurned || !out.seconds)
      return {std::nullopt, "read 需要 pagesTurned（0 到 100000）和 seconds（0 到 86400）两个整数"};
  }
  return {std::move(out), {}};
}

} // namespace fs
