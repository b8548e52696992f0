// Pairing a device with the service: the parents make a six-digit code, a
// device proves it knows the code (SPAKE2, see services/pairing_proof.h) and
// gets its own key; the device then signs its requests with that key.
//
// The rules: one code at a time (a new one replaces the old), alive for ten
// minutes, good for one pairing; each start of an exchange uses up one of its
// three tries unless that exchange then finishes; an exchange must finish
// within two minutes, over the same certificate it started on.
#pragma once

#include "api/sealing.h"
#include "store/devices.h"

#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace fs {

inline constexpr std::int64_t kPairingCodeLifetimeMs = 10 * 60 * 1000;
inline constexpr std::int64_t kPairingSessionLifetimeMs = 2 * 60 * 1000;
inline constexpr int kPairingTries = 3;

// What the service tells a device it paired over.
struct PairingEndpoint {
  std::string origin;       // scheme://host:port the device reached
  std::string fingerprint;  // of the certificate served there; "" over loopback http
  std::string certificatePem;
  std::string serviceName;
};

struct PairAnswer {
  unsigned status = 200;
  nlohmann::json body;
};

class PairingDesk {
public:
  PairingDesk(DeviceStore& devices, std::string_view secretHex);

  struct LiveCode {
    std::string code;
    std::int64_t expiresAt = 0;
    std::int64_t triesLeft = 0;
  };
  // A fresh code, replacing any earlier one.
  LiveCode makeCode(std::int64_t nowMs);
  // The code that can still pair, if any.
  std::optional<LiveCode> liveCode(std::int64_t nowMs);

  // POST /api/pair/start and /api/pair/finish; `fingerprint` is the certificate
  // the request came over ("" for loopback http).
  PairAnswer start(const nlohmann::json& body, const std::string& fingerprint, std::int64_t nowMs);
  PairAnswer finish(const nlohmann::json& body, const PairingEndpoint& endpoint, std::int64_t nowMs);

  struct SigningDevice {
    std::string key;
    std::string origin;
    std::optional<std::int64_t> lastSeen;
  };
  // The key and origin of a paired device; empty for an unknown or unpaired one.
  std::optional<SigningDevice> signingDevice(const std::string& deviceId);

  std::size_t openSessions() const { return sessions_.size(); }

private:
  struct Session {
    std::int64_t codeId = 0;
    std::array<uint8_t, 32> key{};
    std::string fingerprint;
    std::string deviceName;
    std::string deviceClass;
    std::int64_t expiresAt = 0;
  };
  void forgetExpired(std::int64_t nowMs);

  DeviceStore& devices_;
  Sealer sealer_;
  std::map<std::string, Session> sessions_;
};

// A device id as the service makes them: 24 lowercase hex digits.
bool isDeviceId(const std::string& id);

// The origin a paired device is told to use: the request's Host when it names
// one of the service's own hosts on the port it reached, otherwise the address
// it reached. IPv6 hosts in brackets. `scheme` is "http" or "https".
std::string pairingOrigin(const std::string& scheme, const char* hostHeader, const std::string& localIp, int localPort,
                          const std::vector<std::string>& ownHosts);

} // namespace fs
