// The link opener: opener.openUrl hands allowed URLs to the desktop's default
// handler, and the link-click script sends new-tab links there.
#include "app/glib_ptr.h"
#include "app/service_registry.h"
#include "bridge/command.h"

#include <gio/gio.h>
#include <memory>
#include <string>

namespace shell::scripts {
extern const std::string_view opener_inject_js;
}

namespace shell {

namespace {

using bridge::CommandError;
using bridge::Invocation;
using bridge::Reply;

void on_launched(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<std::string> url(static_cast<std::string*>(data));
  GErrorOut error;
  if (!g_app_info_launch_default_for_uri_finish(result, error.out()))
    g_message("[opener] could not open %s: %s", url->c_str(), error.message());
}

// Main thread: the launch is started here and not awaited.
Reply open_url(Invocation& call) {
  const std::string url = bridge::string_arg(call, "url");
  if (bridge::optional_arg(call, "with"))
    throw CommandError("invalid argument `with`: opening with a chosen program is not supported");
  if (!bridge::scope_allows(call.scope, url)) throw CommandError("url not allowed by the opener's scope: " + url);
  g_app_info_launch_default_for_uri_async(url.c_str(), nullptr, nullptr, on_launched, new std::string(url));
  return Reply::none();
}

void start_opener_service(const ShellContext&) {
  bridge::register_command({"opener.openUrl", open_url, bridge::RunOn::main});
}

} // namespace

HostService opener_service() {
  return HostService{"opener", start_opener_service, std::string(scripts::opener_inject_js)};
}

} // namespace shell
