// The nonces of the signature window, kept in an SQLite file of their own
// (apart from the family's records, which requests must not change), so that a
// request seen before a restart cannot be replayed after it.
#pragma once

#include "api/signing.h"
#include "store/db.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace fs {

class NonceLog {
public:
  // Opens (creating when needed) the file and its table. Throws db::Error.
  explicit NonceLog(const std::string& path);

  struct Kept {
    std::string nonce;
    NonceOwner owner;
    std::int64_t forgetAtMs = 0;
    bool operator==(const Kept&) const = default;
  };
  // The nonces that may not be forgotten yet.
  std::vector<Kept> load(std::int64_t nowMs);
  // Records a nonce; now and then also drops the ones that may be forgotten.
  void add(const std::string& nonce, const NonceOwner& owner, std::int64_t forgetAtMs, std::int64_t nowMs);

private:
  db::Database db_;
  db::Statement insert_, forget_, select_;
  unsigned addsSinceForget_ = 0;
};

} // namespace fs
