// The client's half of the pairing exchange, for end-to-end tests of the
// service: the same module the shell uses, driven from a test over HTTP.
//   pair-proof-tool start CODE
//     -> {"x": base64(X), "secret": hex(x || X)}
//   pair-proof-tool finish CODE SECRET Y_BASE64 FINGERPRINT SERVICE_PROOF
//     -> {"serviceProofOk": bool, "clientProof": hex}
#include "services/pairing_proof.h"

#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdio>
#include <string>

namespace {

std::string b64(const uint8_t* data, std::size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);
  return out;
}

std::string hex(const uint8_t* data, std::size_t size) {
  std::string out(size * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, size);
  out.pop_back();
  return out;
}

} // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "start" && argc == 3) {
    auto s = pairing::client_start(argv[2]);
    uint8_t secret[64];
    std::copy(s.x_scalar.begin(), s.x_scalar.end(), secret);
    std::copy(s.X.begin(), s.X.end(), secret + 32);
    std::printf("%s\n", nlohmann::json{{"x", b64(s.X.data(), 32)}, {"secret", hex(secret, 64)}}.dump().c_str());
    return 0;
  }
  if (verb == "finish" && argc == 7) {
    pairing::ClientStart s{};
    uint8_t secret[64];
    std::array<uint8_t, 32> y{};
    std::size_t n = 0, m = 0;
    std::string secretHex = argv[3], yText = argv[4];
    if (sodium_hex2bin(secret, sizeof secret, secretHex.data(), secretHex.size(), nullptr, &n, nullptr) != 0 || n != 64 ||
        sodium_base642bin(y.data(), y.size(), yText.data(), yText.size(), nullptr, &m, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0 || m != 32)
      return 2;
    std::copy(secret, secret + 32, s.x_scalar.begin());
    std::copy(secret + 32, secret + 64, s.X.begin());
    auto key = pairing::client_finish(argv[2], s, y, argv[5]);
    if (!key) return 3;
    bool ok = pairing::proofs_equal(pairing::service_proof(*key), argv[6]);
    std::printf("%s\n", nlohmann::json{{"serviceProofOk", ok}, {"clientProof", pairing::client_proof(*key)}}.dump().c_str());
    return 0;
  }
  std::fprintf(stderr, "usage: pair-proof-tool start CODE | finish CODE SECRET Y FINGERPRINT SERVICE_PROOF\n");
  return 2;
}
