/*
 * Hashes, compares and checks what a signed request carries, and remembers used nonces.
 * checkSignature judges the shape, then the signature, then the time; NonceMemory is a separate
 * step for the caller. The two agree on the window: a nonce is held as long as its timestamp could
 * still pass. NonceMemory keeps a set for lookup, a queue ordered by expiry and counts per owner,
 * which have to change together.
 */
#include "api/signing.h"

#include <sodium.h>

#include <algorithm>
#include <charconv>
#include <stdexcept>

namespace fs {

namespace {

// The static is initialised once, even with several threads. sodium_init returns 1 when it has
// already run, so just a negative value is a failure.
void ensureSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

std::string toHex(const unsigned char* data, std::size_t n) {
  std::string out(n * 2, '\0');
  // The length includes the terminator, which falls on the string's own closing null character.
  sodium_bin2hex(out.data(), out.size() + 1, data, n);
  return out;
}

// Allows 0x21 to 0x7e without the bar. Were a bar allowed, "a|b" with "c" and "a" with "b|c" would
// join to the same signed text.
bool printableWithoutBar(const std::string& s, std::size_t maxLen) {
  if (s.empty() || s.size() > maxLen) return false;
  for (unsigned char c : s)
    if (c < 0x21 || c > 0x7e || c == '|') return false;
  return true;
}

} // namespace

std::string sha256Hex(std::string_view data) {
  ensureSodium();
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  return toHex(digest, sizeof digest);
}

std::string randomHex(std::size_t bytes) {
  ensureSodium();
  std::string raw(bytes, '\0');
  randombytes_buf(raw.data(), raw.size());
  return toHex(reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
}

std::string keyedHashHex(std::string_view text, std::string_view key) {
  ensureSodium();
  unsigned char out[32];
  // Key bytes past BLAKE2b's maximum of 64 are ignored; a secret of 64 hex digits just fits.
  crypto_generichash(out, sizeof out, reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                     reinterpret_cast<const unsigned char*>(key.data()),
                     std::min<std::size_t>(key.size(), crypto_generichash_KEYBYTES_MAX));
  return toHex(out, sizeof out);
}

bool constantTimeEquals(std::string_view a, std::string_view b) {
  ensureSodium();
  if (a.size() != b.size()) return false;
  // The empty case is answered first, since an empty view may hold a null pointer.
  return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string signedText(const SignatureHeaders& h, std::string_view constant) {
  std::string text;
  text.reserve(h.clientType.size() + h.timestamp.size() + h.nonce.size() + constant.size() + 3);
  text += h.clientType;
  text += '|';
  text += h.timestamp;
  text += '|';
  text += h.nonce;
  text += '|';
  text += constant;
  return text;
}

SignatureCheck checkSignature(const SignatureHeaders& h, std::string_view constant,
                              std::int64_t nowMs, std::int64_t windowMs, std::int64_t aheadMs) {
  if (!printableWithoutBar(h.clientType, 32) || !printableWithoutBar(h.nonce, 64) || h.sign.size() != 64)
    return SignatureCheck::Malformed;
  // Fifteen digits always fit in 64 bits, also after the window is added.
  if (h.timestamp.empty() || h.timestamp.size() > 15) return SignatureCheck::Malformed;
  std::int64_t ts = 0;
  auto [end, ec] = std::from_chars(h.timestamp.data(), h.timestamp.data() + h.timestamp.size(), ts);
  // from_chars stops at the first character it cannot use, so the end must be compared to refuse
  // "123x". It accepts a minus sign, which is refused separately.
  if (ec != std::errc() || end != h.timestamp.data() + h.timestamp.size() || h.timestamp[0] == '-')
    return SignatureCheck::Malformed;
  std::string expected = sha256Hex(signedText(h, constant));
  std::string given = h.sign;
  // Uppercase digits are accepted by lowering them, as the expected value is in lowercase.
  for (char& c : given)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  if (!constantTimeEquals(expected, given)) return SignatureCheck::BadSignature;
  // Tested after the signature, so Expired implies that the signature matched. Both limits are
  // included: at 1,000,000 with the default window, 700,000 to 1,005,000 passes.
  if (ts < nowMs - windowMs || ts > nowMs + aheadMs) return SignatureCheck::Expired;
  return SignatureCheck::Ok;
}

// With the default capacity of 1,000,000 a family gets 15,625 and a token 3,906. The lower bound
// of 1 keeps a tiny capacity usable. perToken_ reads perFamily_, so the order of the member
// declarations matters.
NonceMemory::NonceMemory(std::int64_t windowMs, std::size_t capacity)
    : windowMs_(windowMs),
      capacity_(capacity),
      perFamily_(std::max<std::size_t>(capacity / 64, 1)),
      perToken_(std::max<std::size_t>(perFamily_ / 4, 1)) {}

bool NonceMemory::hasRoom(const NonceOwner& owner) const {
  if (seen_.size() >= capacity_) return false;
  // Nonces of no owner (kept before owners were) count in all only.
  if (owner.family.empty() && owner.token.empty()) return true;
  // Uses find rather than [], which would insert a zero count for owners that have nothing stored.
  auto count = [](const auto& map, const std::string& key) {
    auto it = map.find(key);
    return it == map.end() ? std::size_t{0} : it->second;
  };
  return count(byFamily_, owner.family) < perFamily_ && count(byToken_, owner.family + "/" + owner.token) < perToken_;
}

// Whatever is counted here is taken back by forgetExpired, which must build the same token key.
void NonceMemory::add(const std::string& nonce, const NonceOwner& owner, std::int64_t forgetAtMs) {
  seen_.insert(nonce);
  ++byFamily_[owner.family];
  ++byToken_[owner.family + "/" + owner.token];
  order_.push(Entry{forgetAtMs, nonce, owner});
}

NonceMemory::Result NonceMemory::remember(const std::string& nonce, const NonceOwner& owner, std::int64_t timestampMs,
                                          std::int64_t nowMs) {
  // Expired nonces go first, so that they neither count as replays nor take up room. The replay
  // test precedes the room test, so a repeated nonce is reported as Replayed even when the owner's
  // share is full.
  forgetExpired(nowMs);
  if (seen_.count(nonce)) return Result::Replayed;
  if (!hasRoom(owner)) return Result::Full;
  add(nonce, owner, forgetAt(timestampMs));
  return Result::Fresh;
}

void NonceMemory::restore(const std::string& nonce, const NonceOwner& owner, std::int64_t forgetAtMs,
                          std::int64_t nowMs) {
  // The same limits apply as for new nonces; one that does not fit is dropped without notice.
  if (forgetAtMs < nowMs || seen_.count(nonce) || !hasRoom(owner)) return;
  add(nonce, owner, forgetAtMs);
}

void NonceMemory::forgetExpired(std::int64_t nowMs) {
  auto release = [](auto& map, const std::string& key) {
    auto it = map.find(key);
    if (it != map.end() && --it->second == 0) map.erase(it);
  };
  // The queue has the earliest expiry on top, so the loop ends at the first nonce still valid. The
  // strict comparison matches the window: timestamp 700,000 plus 300,000 is still kept at
  // 1,000,000 and goes at 1,000,001.
  while (!order_.empty() && order_.top().forgetAt < nowMs) {
    // This reference points into the queue, so the pop has to come last.
    const Entry& e = order_.top();
    seen_.erase(e.nonce);
    release(byFamily_, e.owner.family);
    release(byToken_, e.owner.family + "/" + e.owner.token);
    order_.pop();
  }
}

} // namespace fs
