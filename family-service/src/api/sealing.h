// Secrets the service must read back (a pairing code, a device's key), sealed
// with a key derived from the data folder's secret before they go into the
// database.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fs {

class Sealer {
public:
  // `secretHex`: the data folder's secret (64 hex digits).
  explicit Sealer(std::string_view secretHex);
  ~Sealer();
  Sealer(const Sealer&) = delete;

  // Hex of nonce + ciphertext (XSalsa20-Poly1305).
  std::string seal(std::string_view plain) const;
  // Empty when the text was not sealed with this key or is damaged.
  std::optional<std::string> open(std::string_view sealedHex) const;

private:
  unsigned char key_[32];
};

} // namespace fs
