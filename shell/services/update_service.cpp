#include "app/service_registry.h"

namespace shell {

HostService update_service() { return HostService{"update", {}, {}}; }

} // namespace shell
