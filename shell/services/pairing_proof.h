// The pairing code's proof: SPAKE2 over ristretto255 (libsodium).
//
// The client and the family service each know the six-digit code; neither
// sends it. The client sends X = x*G + w*M, the service answers Y = y*G + w*N,
// and both reach the same point K only when they used the same code. The
// session key binds the transcript and the certificate fingerprint each side
// sees, so a party in the middle with another certificate cannot make a valid
// proof, and one exchange tests only one guess of the code.
//
//   w   = scalar reduced from SHA-512("pavoli-pair-v1|" + code)
//   M,N = ristretto255 points from SHA-512("pavoli-pair-v1|M") / ("pavoli-pair-v1|N")
//   K   = y*(X - w*M) = x*(Y - w*N)
//   key = SHA-256("pavoli-pair-v1" || X || Y || K || w || fingerprint_hex)   (plain concatenation)
//
// Pure functions; shared by the shell and the family service.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pairing {

struct ClientStart {
  std::array<uint8_t, 32> x_scalar;  // secret, kept by the client until it finishes
  std::array<uint8_t, 32> X;         // sent to the service
};

// X = x*G + w*M with a fresh random x.
ClientStart client_start(std::string_view code);

struct ServerReply {
  std::array<uint8_t, 32> Y;    // sent to the client
  std::array<uint8_t, 32> key;  // the session key (never sent)
};

// The service's half: empty when X is not a valid point (or the exchange
// degenerates to the identity).
std::optional<ServerReply> server_reply(std::string_view code, std::span<const uint8_t, 32> X,
                                        std::string_view fingerprint_hex);

// The client's half: the session key, empty when Y is not a valid point.
std::optional<std::array<uint8_t, 32>> client_finish(std::string_view code, const ClientStart& start,
                                                     std::span<const uint8_t, 32> Y,
                                                     std::string_view fingerprint_hex);

// Lowercase hex HMAC-SHA256(key, "service") / HMAC-SHA256(key, "client").
std::string service_proof(std::span<const uint8_t, 32> key);
std::string client_proof(std::span<const uint8_t, 32> key);

// Constant-time comparison of two proofs (false when the lengths differ).
bool proofs_equal(std::string_view a, std::string_view b);

} // namespace pairing
