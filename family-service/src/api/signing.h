// Request signing: the four signature headers, the timestamp window and
// the nonce memory.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <queue>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace fs {

// SHA-256 of the bytes, as 64 lowercase hexadecimal digits.
std::string sha256Hex(std::string_view data);

// Random bytes as lowercase hex (2 * bytes digits).
std::string randomHex(std::size_t bytes);

// Keyed BLAKE2b of the text, hex. Used for passcodes: they must be found by
// value, so they are stored under a keyed hash whose key (the data
// directory's secret) is not in the database.
std::string keyedHashHex(std::string_view text, std::string_view key);

// Constant-time equality of two texts (lengths are not secret).
bool constantTimeEquals(std::string_view a, std::string_view b);

struct SignatureHeaders {
  std::string clientType;  // "X-Client-Type"
  std::string timestamp;   // "X-Timestamp"
  std::string nonce;       // "X-Nonce"
  std::string sign;        // "X-Sign"
};

enum class SignatureCheck {
  Ok,
  Malformed,         // a header is missing, too long or has characters outside the allowed set
  BadSignature,      // "X-Sign" does not match
  Expired,           // timestamp outside the accepted window
};

inline constexpr std::int64_t kSignatureWindowMs = 300'000;
// A synchronised client is never much ahead of the service; a timestamp far ahead would
// only make its nonce live longer.
inline constexpr std::int64_t kSignatureAheadMs = 5'000;

// client type | timestamp | nonce | constant
std::string signedText(const SignatureHeaders& h, std::string_view constant);

// Checks shape, signature and window (not the nonce, see NonceMemory).
// A timestamp may lie up to `windowMs` behind the service's clock and `aheadMs` ahead of it.
SignatureCheck checkSignature(const SignatureHeaders& h, std::string_view constant,
                              std::int64_t nowMs, std::int64_t windowMs = kSignatureWindowMs,
                              std::int64_t aheadMs = kSignatureAheadMs);

// Whose request a nonce came with: the family, and the token (or the login) within it.
struct NonceOwner {
  std::string family;
  std::string token;
  bool operator==(const NonceOwner&) const = default;
};

// Remembers nonces until their timestamp has left the window on the service's
// clock (timestamp + window), so that a request cannot be replayed while it
// would still be accepted, and not a moment longer: a nonce is never kept for
// more than two windows after it arrived. The service remembers only nonces of
// requests that passed every other check (signature, window, family token),
// so strangers cannot fill it. Its size is bounded too, in all, per family (a
// 64th of all) and per token (a quarter of its family's share): when an owner's
// share is full, its new nonces are refused (the request is answered "busy")
// rather than forgetting nonces that are still valid, and one token's flood
// leaves the other tokens and families their room.
class NonceMemory {
public:
  enum class Result { Fresh, Replayed, Full };
  explicit NonceMemory(std::int64_t windowMs = kSignatureWindowMs, std::size_t capacity = 1'000'000);
  // Fresh (and recorded) when the nonce is new; Replayed when it was seen.
  Result remember(const std::string& nonce, const NonceOwner& owner, std::int64_t timestampMs, std::int64_t nowMs);
  Result remember(const std::string& nonce, std::int64_t timestampMs, std::int64_t nowMs) {
    return remember(nonce, {}, timestampMs, nowMs);
  }
  // When a nonce with this timestamp may be forgotten (its request would be expired by then).
  std::int64_t forgetAt(std::int64_t timestampMs) const { return timestampMs + windowMs_; }
  // Takes back a nonce remembered before a restart; ignored once it may be forgotten.
  void restore(const std::string& nonce, const NonceOwner& owner, std::int64_t forgetAtMs, std::int64_t nowMs);
  void restore(const std::string& nonce, std::int64_t forgetAtMs, std::int64_t nowMs) {
    restore(nonce, {}, forgetAtMs, nowMs);
  }
  std::size_t size() const { return seen_.size(); }

private:
  void forgetExpired(std::int64_t nowMs);
  bool hasRoom(const NonceOwner& owner) const;
  void add(const std::string& nonce, const NonceOwner& owner, std::int64_t forgetAtMs);
  std::int64_t windowMs_;
  std::size_t capacity_, perFamily_, perToken_;
  std::unordered_set<std::string> seen_;
  std::unordered_map<std::string, std::size_t> byFamily_, byToken_;
  struct Entry {
    std::int64_t forgetAt;
    std::string nonce;
    NonceOwner owner;
    bool operator>(const Entry& o) const { return forgetAt > o.forgetAt; }
  };
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> order_;
};

} // namespace fs
