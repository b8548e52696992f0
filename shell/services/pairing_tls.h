// The paired service's certificate: its fingerprint as a connection saw it,
// and which fingerprint a request must meet.
#pragma once

#include <gio/gio.h>
#include <string>

namespace shell::pairing_tls {

// SHA-256 of the certificate's DER bytes as 64 hex digits; empty for none.
std::string fingerprint_of(GTlsCertificate* certificate);
// The certificate's PEM text; empty for none.
std::string pem_of(GTlsCertificate* certificate);

// The fingerprint pinned for the URL's scheme, host and port by the pairing in
// force; empty when the URL is not the paired service or nothing is pinned.
std::string pinned_fingerprint_for(GUri* uri);

} // namespace shell::pairing_tls
