// minisign public keys and signatures: parsing and verification. Only a
// signature made with the key's secret half may verify.
#include "fuzz_input.h"
#include "services/update_rules.h"

using namespace shell::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Field 0: the public key (Base64 of the key file, or its key line). Field 1:
  // Base64 of a signature file. Field 2: the signed data.
  const auto f = fuzz::fields(data, size, 3);
  const auto key = parse_public_key(f[0]);
  if (!key) return 0;
  try {
    verify_signature(f[2], f[1], *key);
  } catch (const UpdateError&) {
  }
  return 0;
}
