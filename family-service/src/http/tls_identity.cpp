/*
 * Creates and reads the certificate and private key that the https listeners present.
 * makeSelfSignedCertificate builds an ECDSA key and a certificate signed with that same key, then
 * writes both as PEM files. loadTlsIdentity reads such a pair back through GIO and uses
 * certificateFingerprint to add the digest of the certificate. GnuTLS handles and buffers sit in
 * small owners, so the early returns release them. Failures come back as return values, with a
 * message for the caller except from certificateFingerprint, whose failure is an empty string.
 */
#include "http/tls_identity.h"

#include "api/signing.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <sodium.h>

#include <arpa/inet.h>
#include <glib/gstdio.h>

#include <ctime>
#include <memory>

namespace fs {

namespace {

struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;
using PrivKey = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;

// Owns a buffer that a GnuTLS export allocates, which has to be released with gnutls_free. It
// starts out null, so leaving early before or after a failed export frees nothing.
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  std::string text() const { return std::string(reinterpret_cast<const char*>(d.data), d.size); }
};

// The consistent flag makes GLib write a temporary file and rename it over the path, so a reader
// meets either the old content or the new, not half of it.
bool writeFile(const std::string& path, const std::string& text, int mode, std::string& error) {
  GErrorOut err;
  if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, mode, err.out())) {
    error = "无法写入 " + path + "：" + err.message();
    return false;
  }
  return true;
}

} // namespace

bool makeSelfSignedCertificate(const std::string& certPath, const std::string& keyPath,
                               const std::vector<std::string>& dnsNames, const std::vector<std::string>& ipAddresses,
                               std::string& error) {
  // Fills in the message and yields false, so a failing step can be left with a single return.
  auto fail = [&](const char* what, int rc) {
    error = std::string("无法生成自签名证书（") + what + "）：" + gnutls_strerror(rc);
    return false;
  };
  gnutls_x509_privkey_t rawKey = nullptr;
  gnutls_x509_crt_t rawCrt = nullptr;
  // The raw handle goes into its owner only after init has succeeded; a failed init leaves nothing
  // to release.
  if (int rc = gnutls_x509_privkey_init(&rawKey); rc < 0) return fail("key", rc);
  PrivKey key(rawKey);
  if (int rc = gnutls_x509_crt_init(&rawCrt); rc < 0) return fail("certificate", rc);
  Crt crt(rawCrt);
  if (int rc = gnutls_x509_privkey_generate(key.get(), GNUTLS_PK_ECDSA,
                                            GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      rc < 0)
    return fail("generate", rc);

  unsigned char serial[16];
  randombytes_buf(serial, sizeof serial);
  serial[0] &= 0x7f;  // a positive number
  std::time_t now = std::time(nullptr);
  int rc = 0;
  // The first negative code ends the chain and is reported. Validity starts a day back, so a
  // client whose clock runs some hours behind still accepts the certificate. The constraints mark
  // it as no authority: it may sign handshakes as a TLS server but not issue other certificates.
  if ((rc = gnutls_x509_crt_set_version(crt.get(), 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(crt.get(), serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(crt.get(), now - 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(crt.get(), now + 10LL * 365 * 24 * 3600)) < 0 ||
      (rc = gnutls_x509_crt_set_dn_by_oid(crt.get(), GNUTLS_OID_X520_COMMON_NAME, 0, "pavoli-family-service", 21)) < 0 ||
      (rc = gnutls_x509_crt_set_key(crt.get(), key.get())) < 0 ||
      (rc = gnutls_x509_crt_set_basic_constraints(crt.get(), 0, -1)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(crt.get(), GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rc = gnutls_x509_crt_set_key_purpose_oid(crt.get(), GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0)
    return fail("fields", rc);
  for (const auto& name : dnsNames) {
    if (name.empty()) continue;
    if ((rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_DNSNAME, name.data(),
                                                   static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND)) < 0)
      return fail("subjectAltName", rc);
  }
  // An address goes in as its raw network bytes, 4 for IPv4 and 16 for IPv6, because clients
  // compare it in that form. Text that parses as neither is skipped without an error.
  for (const auto& ip : ipAddresses) {
    unsigned char raw[16];
    unsigned size = 0;
    if (inet_pton(AF_INET, ip.c_str(), raw) == 1) size = 4;
    else if (inet_pton(AF_INET6, ip.c_str(), raw) == 1) size = 16;
    if (!size) continue;
    if ((rc = gnutls_x509_crt_set_subject_alt_name(crt.get(), GNUTLS_SAN_IPADDRESS, raw, size, GNUTLS_FSAN_APPEND)) < 0)
      return fail("subjectAltName", rc);
  }
  // Issuer and subject are the same certificate, which makes it self-signed. Signing comes after
  // the fields and names are set, since the signature covers them.
  if ((rc = gnutls_x509_crt_sign2(crt.get(), crt.get(), key.get(), GNUTLS_DIG_SHA256, 0)) < 0) return fail("sign", rc);

  Datum certPem, keyPem;
  if ((rc = gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_PEM, &certPem.d)) < 0) return fail("export", rc);
  if ((rc = gnutls_x509_privkey_export2_pkcs8(key.get(), GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN, &keyPem.d)) < 0)
    return fail("export", rc);
  // The key first, so that a certificate never exists without its key.
  return writeFile(keyPath, keyPem.text(), 0600, error) && writeFile(certPath, certPem.text(), 0644, error);
}

// Converting to DER first makes the digest independent of line breaks or extra text in the PEM, so
// it matches what a client computes from the certificate it receives.
std::string certificateFingerprint(const std::string& pem) {
  gnutls_x509_crt_t raw = nullptr;
  if (gnutls_x509_crt_init(&raw) < 0) return "";
  Crt crt(raw);
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())), static_cast<unsigned>(pem.size())};
  if (gnutls_x509_crt_import(crt.get(), &in, GNUTLS_X509_FMT_PEM) < 0) return "";
  Datum der;
  if (gnutls_x509_crt_export2(crt.get(), GNUTLS_X509_FMT_DER, &der.d) < 0) return "";
  return sha256Hex(der.text());
}

std::optional<TlsIdentity> loadTlsIdentity(const std::string& certPath, const std::string& keyPath,
                                           std::string& error) {
  GErrorOut err;
  TlsIdentity id;
  id.certificate = GRef<GTlsCertificate>::adopt(g_tls_certificate_new_from_files(certPath.c_str(), keyPath.c_str(), err.out()));
  if (!id.certificate) {
    error = "无法读取 TLS 证书 " + certPath + " / " + keyPath + "：" + err.message();
    return std::nullopt;
  }
  // The property getter returns a newly allocated copy, which the owner below frees once it has
  // been copied into id.pem.
  char* pem = nullptr;
  g_object_get(id.certificate.get(), "certificate-pem", &pem, nullptr);
  GCharPtr owned(pem);
  id.pem = pem ? pem : "";
  id.fingerprint = certificateFingerprint(id.pem);
  // An empty fingerprint means GnuTLS could not parse what GIO had loaded, so an identity that is
  // returned has a usable digest.
  if (id.fingerprint.empty()) {
    error = "TLS 证书 " + certPath + " 无法解析";
    return std::nullopt;
  }
  return id;
}

} // namespace fs
