// Test helpers for the update service: an Ed25519 key pair written out as a
// minisign public-key file and minisign signature files, both as the Base64
// text the feed and the build settings carry.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>
#include <sodium.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    if (!prehashed) return signature_file(data, false, comment);
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    return signature_file(raw(hash, sizeof hash), true, comment);
  }

  // The same for data whose BLAKE2b-512 hash is `hash` (a prehashed signature).
  std::string sign_hash(std::string_view hash, std::string_view comment) const { return signature_file(hash, true, comment); }

  std::string signature_file(std::string_view signed_part, bool prehashed, std::string_view comment) const {
    const std::string sig = detached(signed_part);
    const std::string global = detached(sig + std::string(comment));
    const std::string file = "untrusted comment: signature from minisign secret key\n" +
                             b64(std::string(prehashed ? "ED" : "Ed") + raw(id.data(), id.size()) + sig) +
                             "\ntrusted comment: " + std::string(comment) + "\n" + b64(global) + "\n";
    return b64(file);
  }
};

// A tar.gz of `files` (name, contents); a name ending in "/" is a folder.
inline std::string tar_gz(const std::vector<std::pair<std::string, std::string>>& files) {
  std::size_t room = 1 << 16;
  for (const auto& [name, body] : files) room += body.size() + (1 << 10);
  std::string out(room, '\0');
  size_t used = 0;
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  archive_write_open_memory(a, out.data(), out.size(), &used);
  for (const auto& [name, body] : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(body.size()));
    archive_entry_set_filetype(e, name.back() == '/' ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, 0755);
    archive_write_header(a, e);
    archive_write_data(a, body.data(), body.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

} // namespace update_test
