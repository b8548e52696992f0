// Test helpers for the update service: an Ed25519 key pair written out as a
// minisign public-key file and minisign signature files, both as the Base64
// text the feed and the build settings carry.
#pragma once

#include <glib.h>
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>

namespace update_test {

inline std::string b64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

inline std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return {};
  out.resize(n);
  return out;
}

struct KeyPair {
  std::array<unsigned char, 8> id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};

  KeyPair() {
    if (sodium_init() < 0) abort();
    crypto_sign_keypair(pk.data(), sk.data());
    randombytes_buf(id.data(), id.size());
  }

  std::string raw(const unsigned char* p, std::size_t n) const { return std::string(reinterpret_cast<const char*>(p), n); }

  // Base64 of the whole public-key file (what the build setting holds).
  std::string public_key() const {
    const std::string line = b64("Ed" + raw(id.data(), id.size()) + raw(pk.data(), pk.size()));
    return b64("untrusted comment: minisign public key\n" + line + "\n");
  }

  std::string detached(std::string_view message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk.data());
    return raw(sig, sizeof sig);
  }

  // Base64 of a minisign signature file of `data` (prehashed, as minisign writes by default).
  std::string sign(std::string_view data, bool prehashed = true, std::string_view comment = "timestamp:1\tfile:pkg") const {
    std::string signed_part(data);
    if (prehashed) {
      unsigned char hash[crypto_generichash_BYTES_MAX];
      crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
      signed_part = raw(hash, sizeof hash);
    }
    const std::string sig = detached(signed_part);
    const std::string global = detached(sig + std::string(comment));
    const std::string file = "untrusted comment: signature from minisign secret key\n" +
                             b64(std::string(prehashed ? "ED" : "Ed") + raw(id.data(), id.size()) + sig) +
                             "\ntrusted comment: " + std::string(comment) + "\n" + b64(global) + "\n";
    return b64(file);
  }
};

} // namespace update_test
