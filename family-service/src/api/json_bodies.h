// Readers of the JSON request bodies, as pure functions: each takes the body's
// text or its parsed object and gives the checked fields, or the error text
// the request is refused with.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace fs {

// The body as a JSON object; nullopt for anything else (not JSON, another type).
std::optional<nlohmann::json> parseJsonObject(std::string_view text);

// A positive integer field (an integral float is accepted); nullopt when absent
// or null. Sets `bad` for any other value.
std::optional<std::int64_t> optionalIntegerField(const nlohmann::json& body, const char* name, bool& bad);

// POST /api/family/verify: {"passcode": text}.
std::optional<std::string> readPasscode(const nlohmann::json& body);

// POST /api/snapshots/report.
struct SnapshotReportBody {
  std::string key;
  std::string kind;  // "remind" or "pause"
  double distanceCm = 0;
  std::string deviceClass;  // "app", "pad" or "pc"
};
struct SnapshotReportResult {
  std::optional<SnapshotReportBody> body;
  std::string error;
};
SnapshotReportResult readSnapshotReport(const nlohmann::json& body);

// POST /api/activity. A "read" (a book closed) also carries the pages turned
// and the seconds the book was open, whole numbers from 0.
struct ActivityBody {
  std::string action;
  std::optional<std::int64_t> collectionId;
  std::optional<std::int64_t> episodeId;
  std::optional<std::int64_t> pagesTurned;
  std::optional<std::int64_t> seconds;
};
struct ActivityResult {
  std::optional<ActivityBody> body;
  std::string error;
};
ActivityResult readActivity(const nlohmann::json& body);

} // namespace fs
