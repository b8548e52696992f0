#include "app/service_registry.h"

namespace shell {

HostService opener_service() { return HostService{"opener", {}, {}}; }

} // namespace shell
