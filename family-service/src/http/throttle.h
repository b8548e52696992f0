// Throttling of repeated wrong passcodes per client.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace fs {

class AttemptThrottle {
public:
  AttemptThrottle(int maxFailures = 10, std::int64_t windowMs = 5 * 60'000)
      : maxFailures_(maxFailures), windowMs_(windowMs) {}

  // 0 when the client may try now, else the milliseconds until it may.
  std::int64_t waitMs(const std::string& client, std::int64_t nowMs);
  void recordFailure(const std::string& client, std::int64_t nowMs);

private:
  void prune(std::deque<std::int64_t>& failures, std::int64_t nowMs) const;
  int maxFailures_;
  std::int64_t windowMs_;
  std::unordered_map<std::string, std::deque<std::int64_t>> failures_;
};

} // namespace fs
