/*
 * Registers the bridge's own commands at start-up, on the main thread. The application queries
 * answer with values worked out once here, while the handle and test commands act on what the
 * Invocation carries: the calling view's handle table, or a channel opened from an argument. A bad
 * argument makes the helpers throw CommandError, which rejects the page's promise.
 */
#include "bridge/core_commands.h"

#include "app/context.h"
#include "bridge/command.h"

#include <string>
#include <webkit2/webkit2.h>

namespace shell::bridge {

void register_core_commands(const ShellContext& context) {
  const std::string version(context.identity.version);
  const std::string name(context.identity.product_name);
  const std::string identifier(context.identity.identifier);
  auto constant = [](std::string command, nlohmann::json value) {
    // The handler outlives this call, so it keeps its own copy of the value instead of referring
    // to the parameter.
    register_command({std::move(command), [value](Invocation&) { return Reply::of_json(value); }});
  };
  constant("app.version", version);
  constant("app.name", name);
  constant("app.identifier", identifier);
  constant("app.frameworkVersion", "WebKitGTK " + std::to_string(webkit_get_major_version()) + "." +
                                       std::to_string(webkit_get_minor_version()) + "." +
                                       std::to_string(webkit_get_micro_version()));
  constant("app.supportsMultipleWindows", false);

  register_command({"resources.close",
                    [](Invocation& call) {
                      // The result is dropped, so releasing an unknown or already released handle
                      // still resolves, with JSON null.
                      call.resources->close(rid_arg(call));
                      return Reply::none();
                    },
                    RunOn::worker, G_PRIORITY_HIGH});

  // For the end-to-end tests (test variant under WebDriver only): how many
  // handles the page holds, and a host-to-page channel that sends `count`
  // messages {n} and then its end marker.
  register_command({"test.resourceCount",
                    [](Invocation& call) { return Reply::of_json(call.resources->size()); },
                    RunOn::main, G_PRIORITY_DEFAULT, true});
  register_command({"test.channel",
                    [](Invocation& call) {
                      auto channel = channel_arg(call, "onEvent");
                      const auto count = optional_int_arg(call, "count").value_or(0);
                      // A count of 2 sends {n: 0} and {n: 1}; an absent, zero or negative count
                      // sends just the end marker.
                      for (std::int64_t i = 0; i < count; ++i) channel->send({{"n", i}});
                      channel->end();
                      return Reply::none();
                    },
                    RunOn::worker, G_PRIORITY_DEFAULT, true});
}

} // namespace shell::bridge
