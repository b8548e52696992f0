// The certificate the service speaks https with on its network addresses: the
// deployment's own (named in the settings), or a self-signed one made at first
// start in the data folder (tls/cert.pem, tls/key.pem).
#pragma once

#include "app/glib_extra.h"

#include <gio/gio.h>

#include <optional>
#include <string>
#include <vector>

namespace fs {

struct TlsIdentity {
  GRef<GTlsCertificate> certificate;
  std::string pem;          // the certificate (not the key)
  std::string fingerprint;  // SHA-256 of the DER bytes, 64 lowercase hex digits
};

// Makes a self-signed certificate (ECDSA P-256, 10 years) for these names and
// addresses into certPath and keyPath (the key 0600). False with a message on failure.
bool makeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath,
                               const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
                               std::string& error);

// Loads a certificate and key pair; empty with a message when they cannot be read.
std::optional<TlsIdentity> loadTlsIdentity(const std::string& certPath, const std::string& keyPath,
                                           std::string& error);

// SHA-256 of the first certificate of a PEM text, hex; "" when there is none.
std::string certificateFingerprint(const std::string& pem);

} // namespace fs
