#include "services/pairing_tls.h"

#include "app/glib_ptr.h"
#include "services/pairing_rules.h"
#include "services/pairing_store.h"

#include <span>

namespace shell::pairing_tls {

std::string fingerprint_of(GTlsCertificate* certificate) {
  if (!certificate) return {};
  GByteArray* der = nullptr;
  g_object_get(certificate, "certificate", &der, nullptr);
  if (!der) return {};
  std::string fingerprint = pairing_rules::certificate_fingerprint(std::span<const std::uint8_t>(der->data, der->len));
  g_byte_array_unref(der);
  return fingerprint;
}

std::string pem_of(GTlsCertificate* certificate) {
  if (!certificate) return {};
  gchar* pem = nullptr;
  g_object_get(certificate, "certificate-pem", &pem, nullptr);
  GCharPtr owned(pem);
  return owned ? std::string(owned.get()) : std::string();
}

std::string pinned_fingerprint_for(GUri* uri) {
  const auto record = pairing_store::current();
  if (!record || record->certificate_fingerprint.empty() || !uri) return {};
  const auto paired = pairing_rules::parse_origin(record->service_base_url);
  const char* host = g_uri_get_host(uri);
  if (!paired || !host) return {};
  const int port = g_uri_get_port(uri) > 0 ? g_uri_get_port(uri) : (paired->scheme == "https" ? 443 : 80);
  const int paired_port = paired->port ? paired->port : (paired->scheme == "https" ? 443 : 80);
  // Any scheme to the paired host and port meets the pin (plain http then has
  // no certificate and fails it). GUri keeps IPv6 hosts without brackets, as
  // the record's origin does.
  if (g_ascii_strcasecmp(host, paired->host.c_str()) != 0 || port != paired_port) return {};
  return record->certificate_fingerprint;
}

} // namespace shell::pairing_tls
