#include "http/throttle.h"

#include <iterator>

namespace fs {

void AttemptThrottle::prune(std::deque<std::int64_t>& failures, std::int64_t nowMs) const {
  while (!failures.empty() && failures.front() <= nowMs - windowMs_) failures.pop_front();
}

std::int64_t AttemptThrottle::waitMs(const std::string& client, std::int64_t nowMs) {
  auto it = failures_.find(client);
  if (it == failures_.end()) return 0;
  prune(it->second, nowMs);
  if (it->second.empty()) {
    failures_.erase(it);
    return 0;
  }
  if (static_cast<int>(it->second.size()) < maxFailures_) return 0;
  // Blocked until the oldest failure of the window has left it.
  return it->second.front() + windowMs_ - nowMs;
}

void AttemptThrottle::recordFailure(const std::string& client, std::int64_t nowMs) {
  if (failures_.size() > 100'000) {
    // Bound the memory: drop clients whose failures have all expired.
    for (auto it = failures_.begin(); it != failures_.end();) {
      prune(it->second, nowMs);
      it = it->second.empty() ? failures_.erase(it) : std::next(it);
    }
  }
  auto& f = failures_[client];
  prune(f, nowMs);
  f.push_back(nowMs);
}

} // namespace fs
