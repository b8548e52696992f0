// The compiled-in table of which bridge commands a window may call.
#pragma once

namespace shell::bridge {

struct PermissionTable {};

PermissionTable main_permission_table();

} // namespace shell::bridge
