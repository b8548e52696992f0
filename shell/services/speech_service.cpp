#include "app/service_registry.h"

namespace shell {

HostService speech_service() { return HostService{"speech", {}, {}}; }

} // namespace shell
