// The parents' page "连接新设备": where the service can be reached on the
// local network, the pairing code, and the paired devices.
#pragma once

#include "store/devices.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fs {

struct DevicesPageData {
  std::vector<std::string> addresses;  // https origins on the local network
  std::string fingerprint;             // of the certificate served there
  std::optional<std::string> code;     // the live pairing code
  std::int64_t codeExpiresAt = 0;      // ms
  std::int64_t codeTriesLeft = 0;
  std::vector<Device> devices;
  std::string csrf;
};

std::string renderDevicesBody(const DevicesPageData& d);

// "电脑", "平板", "手机"
const char* deviceClassLabel(const std::string& deviceClass);

} // namespace fs
