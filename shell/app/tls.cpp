#include "app/tls.h"

#include <mutex>

namespace shell::tls {

namespace {
std::once_flag installed;
GTlsDatabase* database = nullptr;  // owned for the life of the process
}

bool install_default_provider() {
  bool now = false;
  std::call_once(installed, [&now] {
    now = true;
    GTlsBackend* backend = g_tls_backend_get_default();
    if (!g_tls_backend_supports_tls(backend)) return;
    database = g_tls_backend_get_default_database(backend);
    // Every GTlsClientConnection without its own database uses this one.
    g_tls_backend_set_default_database(backend, database);
  });
  return now;
}

GTlsDatabase* certificate_database() {
  install_default_provider();
  return database;
}

} // namespace shell::tls
