// Paired devices and the service's pairing code, in the family database.
// Secrets (the code, a device's key) are stored sealed with the data folder's
// secret, which is not in the database: the service needs them back in the
// clear (the code to answer the exchange, the key to check signatures).
#pragma once

#include "store/db.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs {

struct PairingCode {
  std::int64_t id = 0;
  std::string sealedCode;
  std::int64_t createdAt = 0;  // ms
  std::int64_t expiresAt = 0;  // ms
  std::int64_t triesLeft = 0;
  std::optional<std::int64_t> usedAt;
};

struct Device {
  std::string id;
  std::string sealedKey;
  std::string name;
  std::string deviceClass;  // "pc", "pad", "app"
  std::string origin;       // scheme://host:port the device paired with
  std::int64_t pairedAt = 0;
  std::optional<std::int64_t> lastSeen;
  std::optional<std::int64_t> revokedAt;
};

class DeviceStore {
public:
  explicit DeviceStore(const db::Database& database);
  ~DeviceStore();
  DeviceStore(const DeviceStore&) = delete;

  // One code at a time: a new code replaces every earlier one. Returns its id.
  std::int64_t replaceCode(const std::string& sealedCode, std::int64_t nowMs, std::int64_t expiresAtMs, int tries);
  std::optional<PairingCode> latestCode();
  // Uses up one try of a live code (unused, unexpired, tries left); false when there is none to take.
  bool takeTry(std::int64_t codeId, std::int64_t nowMs);
  // Marks a live code used and adds the device it paired, in one step; false
  // (and nothing stored) when the code is no longer live.
  bool pairWithCode(std::int64_t codeId, const Device& d, std::int64_t nowMs);

  std::optional<Device> deviceById(const std::string& id);
  // Paired devices (not unpaired), newest first.
  std::vector<Device> pairedDevices();
  // Unpairs a device; false when it is unknown or already unpaired.
  bool revoke(const std::string& id, std::int64_t nowMs);
  void touch(const std::string& id, std::int64_t nowMs);

private:
  const db::Database& db_;
  struct Statements;
  std::unique_ptr<Statements> st_;
};

} // namespace fs
