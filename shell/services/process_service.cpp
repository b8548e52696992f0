#include "app/service_registry.h"

namespace shell {

HostService process_service() { return HostService{"process", {}, {}}; }

} // namespace shell
