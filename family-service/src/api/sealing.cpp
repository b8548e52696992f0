/*
 * Encrypts short secrets into hex text for storage and decrypts them again. The constructor
 * derives the key once, and seal and open then share it without changing it. The sealed bytes are
 * the nonce, the authentication tag and the ciphertext, in that order, so open needs nothing but
 * the text and the same key.
 */
#include "api/sealing.h"

#include <sodium.h>

#include <stdexcept>
#include <vector>

namespace fs {

Sealer::Sealer(std::string_view secretHex) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  static constexpr std::string_view kPurpose = "pavoli-seal-v1";
  // The purpose text is the message and the secret is the hash key, taken as its hex characters
  // without decoding. Changing either makes values already stored impossible to open.
  crypto_generichash(key_, sizeof key_, reinterpret_cast<const unsigned char*>(kPurpose.data()), kPurpose.size(),
                     reinterpret_cast<const unsigned char*>(secretHex.data()), secretHex.size());
}

// sodium_memzero is used because a plain memset before the object's end may be optimised away.
Sealer::~Sealer() { sodium_memzero(key_, sizeof key_); }

std::string Sealer::seal(std::string_view plain) const {
  std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size());
  // A fresh random nonce makes the same text seal differently each time, so sealed values cannot
  // be looked up by equality. Three plain bytes give 24 + 16 + 3 = 43 bytes, or 86 digits.
  randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), out.data(), key_);
  // The extra character is room for the terminator that sodium_bin2hex writes; pop_back removes
  // it.
  std::string hex(out.size() * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), out.data(), out.size());
  hex.pop_back();
  return hex;
}

std::optional<std::string> Sealer::open(std::string_view sealedHex) const {
  std::vector<unsigned char> raw(sealedHex.size() / 2);
  std::size_t length = 0;
  // The minimum length, 40 bytes or 80 digits, must be checked before the subtraction below, which
  // is unsigned and would wrap around.
  if (sealedHex.size() % 2 != 0 ||
      sodium_hex2bin(raw.data(), raw.size(), sealedHex.data(), sealedHex.size(), nullptr, &length, nullptr) != 0 ||
      length != raw.size() || length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return std::nullopt;
  std::string plain(length - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), raw.data() + crypto_secretbox_NONCEBYTES,
                                 length - crypto_secretbox_NONCEBYTES, raw.data(), key_) != 0)
    return std::nullopt;
  return plain;
}

} // namespace fs
