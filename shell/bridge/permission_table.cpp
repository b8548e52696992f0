#include "bridge/permission_table.h"

namespace shell::bridge {

PermissionTable main_permission_table() { return {}; }

} // namespace shell::bridge
