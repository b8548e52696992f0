// The link opener: opener.openUrl hands allowed URLs to the desktop's default
// handler, and the link-click script sends new-tab links there;
// opener.revealItemInDir shows a local file in the desktop's file manager.
#include "app/glib_ptr.h"
#include "app/service_registry.h"
#include "bridge/command.h"
#include "services/opener_rules.h"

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

void open_folder(const opener::RevealTarget& target) {
  g_app_info_launch_default_for_uri_async(target.folder_uri.c_str(), nullptr, nullptr, on_launched,
                                          new std::string(target.folder_uri));
}

// Worker thread (the path is looked at on disk); the file manager is asked and
// not awaited.
Reply reveal_item_in_dir(Invocation& call) {
  opener::RevealTarget target;
  try {
    target = opener::reveal_target(bridge::string_arg(call, "path"));
  } catch (const opener::OpenerError& e) {
    throw CommandError(e.what());
  }
  opener::show_in_file_manager(std::move(target), open_folder);
  return Reply::none();
}

void start_opener_service(const ShellContext&) {
  bridge::register_command({"opener.openUrl", open_url, bridge::RunOn::main});
  bridge::register_command({"opener.revealItemInDir", reveal_item_in_dir});
}

} // namespace

HostService opener_service() {
  return HostService{"opener", start_opener_service, std::string(scripts::opener_inject_js)};
}

} // namespace shell
