// The process-wide TLS provider used by every HTTPS client of the shell.
#pragma once

#include <gio/gio.h>

namespace shell::tls {

// Installs GLib's default TLS backend with its default database (the
// system's root certificate store). The first call installs; later calls keep
// the installed provider and return false.
bool install_default_provider();

// The installed provider's certificate database (transfer none), or null when
// none is installed or the backend cannot do TLS (HTTPS then fails per request).
GTlsDatabase* certificate_database();

} // namespace shell::tls
