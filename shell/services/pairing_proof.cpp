/*
 * Runs both halves of the pairing exchange and derives the proofs that show whether the two sides
 * used the same code. client_start yields X, server_reply answers it with Y and a key, and
 * client_finish needs the same code and ClientStart to reach its own key from Y. A wrong code is
 * not reported by these steps: the keys just differ, which comes to light when the proofs are
 * compared.
 */
#include "services/pairing_proof.h"

#include <sodium.h>

#include <stdexcept>

namespace pairing {
namespace {

// Hashed into the session key only. code_scalar and fixed_point spell out their own prefix with a
// trailing bar, so changing this constant alone alters the key but not w, M or N.
constexpr std::string_view kContext = "pavoli-pair-v1";

using Point = std::array<uint8_t, crypto_core_ristretto255_BYTES>;
using Scalar = std::array<uint8_t, crypto_core_ristretto255_SCALARBYTES>;

// The public functions use plain 32-byte arrays, which are the same types as Point and Scalar only
// while these sizes hold.
static_assert(crypto_core_ristretto255_BYTES == 32 && crypto_core_ristretto255_SCALARBYTES == 32);

void ensure_sodium() {
  // sodium_init returns 1 when the library is already initialised, so repeated calls are fine and
  // only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
}

// Hashes a then b with nothing between them, so ("ab", "c") and ("a", "bc") give the same digest;
// the callers' fixed prefix keeps the boundary clear.
std::array<uint8_t, crypto_hash_sha512_BYTES> sha512_of(std::string_view a, std::string_view b) {
  std::array<uint8_t, crypto_hash_sha512_BYTES> out{};
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(a.data()), a.size());
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  crypto_hash_sha512_final(&state, out.data());
  return out;
}

// The code is hashed exactly as given, with no format check, so both ends must pass identical
// text. Reducing a 64-byte digest keeps the bias of the scalar negligible. The caller wipes the
// returned w.
Scalar code_scalar(std::string_view code) {
  auto digest = sha512_of("pavoli-pair-v1|", code);
  Scalar w{};
  crypto_core_ristretto255_scalar_reduce(w.data(), digest.data());
  sodium_memzero(digest.data(), digest.size());
  return w;
}

// Hashing to the group leaves no known multiple of G behind M or N, which SPAKE2 depends on.
Point fixed_point(std::string_view name) {
  auto digest = sha512_of("pavoli-pair-v1|", name);
  Point p{};
  crypto_core_ristretto255_from_hash(p.data(), digest.data());
  return p;
}

// Computed once on first use, which C++ makes thread-safe. M blinds the client's point and N the
// service's; both ends must keep that assignment.
const Point& point_m() {
  static const Point m = fixed_point("M");
  return m;
}

const Point& point_n() {
  static const Point n = fixed_point("N");
  return n;
}

// s*G + w*P; false only for the identity (which a random s never gives).
bool blinded(const Scalar& s, const Scalar& w, const Point& p, Point& out) {
  Point sg{}, wp{};
  if (crypto_scalarmult_ristretto255_base(sg.data(), s.data()) != 0) return false;
  if (crypto_scalarmult_ristretto255(wp.data(), w.data(), p.data()) != 0) return false;
  return crypto_core_ristretto255_add(out.data(), sg.data(), wp.data()) == 0;
}

// A point the other side may send: a canonical encoding, never the identity.
bool acceptable_point(std::span<const uint8_t, 32> q) {
  // The identity is encoded as 32 zero bytes and counts as a valid encoding, hence the separate
  // zero test.
  return crypto_core_ristretto255_is_valid_point(q.data()) == 1 && !sodium_is_zero(q.data(), q.size());
}

// s*(Q - w*P): the shared point; empty for an unacceptable Q or an identity result.
std::optional<Point> shared_point(const Scalar& s, const Scalar& w, const Point& p, std::span<const uint8_t, 32> q) {
  if (!acceptable_point(q)) return std::nullopt;
  Point wp{}, unblinded{}, k{};
  if (crypto_scalarmult_ristretto255(wp.data(), w.data(), p.data()) != 0) return std::nullopt;
  // With matching codes, X - w*M leaves x*G and multiplying by y gives xy*G, the same point the
  // client gets from Y. With another code a multiple of M or N remains and the results differ. If
  // Q equals w*P the difference is the identity, and the multiplication below fails.
  if (crypto_core_ristretto255_sub(unblinded.data(), q.data(), wp.data()) != 0) return std::nullopt;
  if (crypto_scalarmult_ristretto255(k.data(), s.data(), unblinded.data()) != 0) return std::nullopt;
  return k;
}

// The client's point comes first whichever side is calling. The fingerprint is the only input
// whose length can vary and it goes last, so plain concatenation stays unambiguous. It is hashed
// as text, so a difference in letter case changes the key.
std::array<uint8_t, 32> session_key(std::span<const uint8_t, 32> x_point, std::span<const uint8_t, 32> y_point,
                                    const Point& k, const Scalar& w, std::string_view fingerprint_hex) {
  std::array<uint8_t, crypto_hash_sha256_BYTES> key{};
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(kContext.data()), kContext.size());
  crypto_hash_sha256_update(&state, x_point.data(), x_point.size());
  crypto_hash_sha256_update(&state, y_point.data(), y_point.size());
  crypto_hash_sha256_update(&state, k.data(), k.size());
  crypto_hash_sha256_update(&state, w.data(), w.size());
  crypto_hash_sha256_update(&state, reinterpret_cast<const unsigned char*>(fingerprint_hex.data()),
                            fingerprint_hex.size());
  crypto_hash_sha256_final(&state, key.data());
  return key;
}

std::string hmac_hex(std::span<const uint8_t, 32> key, std::string_view label) {
  unsigned char mac[crypto_auth_hmacsha256_BYTES];
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, key.data(), key.size());
  crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(label.data()), label.size());
  crypto_auth_hmacsha256_final(&state, mac);
  // 32 bytes give 64 hex digits plus the terminating NUL, which the returned string leaves out.
  char hex[sizeof mac * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, mac, sizeof mac);
  return std::string(hex, sizeof mac * 2);
}

} // namespace

ClientStart client_start(std::string_view code) {
  ensure_sodium();
  ClientStart start{};
  Scalar w = code_scalar(code);
  do {
    crypto_core_ristretto255_scalar_random(start.x_scalar.data());
  } while (!blinded(start.x_scalar, w, point_m(), start.X));
  // w is not kept in ClientStart, so client_finish derives it again from the code.
  sodium_memzero(w.data(), w.size());
  return start;
}

std::optional<ServerReply> server_reply(std::string_view code, std::span<const uint8_t, 32> X,
                                        std::string_view fingerprint_hex) {
  ensure_sodium();
  if (!acceptable_point(X)) return std::nullopt;
  Scalar w = code_scalar(code);
  Scalar y{};
  ServerReply reply{};
  do {
    crypto_core_ristretto255_scalar_random(y.data());
  } while (!blinded(y, w, point_n(), reply.Y));
  auto k = shared_point(y, w, point_m(), X);
  std::optional<ServerReply> result;
  if (k) {
    reply.key = session_key(X, reply.Y, *k, w, fingerprint_hex);
    // Copied out only once a shared point exists, so a caller never receives a Y without its key.
    result = reply;
    sodium_memzero(k->data(), k->size());
  }
  sodium_memzero(y.data(), y.size());
  sodium_memzero(w.data(), w.size());
  return result;
}

std::optional<std::array<uint8_t, 32>> client_finish(std::string_view code, const ClientStart& start,
                                                     std::span<const uint8_t, 32> Y,
                                                     std::string_view fingerprint_hex) {
  ensure_sodium();
  Scalar w = code_scalar(code);
  // Unblinds with N because the service blinded Y with it; server_reply uses M on X for the same
  // reason.
  auto k = shared_point(start.x_scalar, w, point_n(), Y);
  std::optional<std::array<uint8_t, 32>> key;
  if (k) {
    key = session_key(start.X, Y, *k, w, fingerprint_hex);
    sodium_memzero(k->data(), k->size());
  }
  sodium_memzero(w.data(), w.size());
  return key;
}

// The two labels differ so that one side's proof cannot be sent back as the other's.
std::string service_proof(std::span<const uint8_t, 32> key) { return hmac_hex(key, "service"); }

std::string client_proof(std::span<const uint8_t, 32> key) { return hmac_hex(key, "client"); }

bool proofs_equal(std::string_view a, std::string_view b) {
  // Two empty strings do not count as a match, and sodium_memcmp needs equal lengths.
  if (a.empty() || a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

} // namespace pairing
