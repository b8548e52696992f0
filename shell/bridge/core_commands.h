// The bridge's own commands: handle release and the application queries.
#pragma once

namespace shell {
struct ShellContext;
}

namespace shell::bridge {

// resources.close, app.version, app.name, app.identifier, app.frameworkVersion,
// app.supportsMultipleWindows, and the test variant's test.resourceCount.
void register_core_commands(const ShellContext& context);

} // namespace shell::bridge
