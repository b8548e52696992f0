#include "bridge/bridge.h"

namespace shell::bridge {

void install(WebKitWebContext*, WebKitUserContentManager*, const ShellContext&) {}

void attach_view(WebKitWebView*, const std::string&) {}

} // namespace shell::bridge
