#include "app/service_registry.h"

namespace shell {

HostService http_service() { return HostService{"http", {}, {}}; }

} // namespace shell
