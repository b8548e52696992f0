#include "services/process_service.h"

#include "app/glib_ptr.h"
#include "app/release_settings.h"
#include "app/service_registry.h"
#include "bridge/command.h"
#include "services/http_service.h"
#include "services/update_rules.h"

#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>
#include <glib.h>
#include <limits>
#include <unistd.h>

namespace shell {

namespace process {

std::vector<std::string> split_command_line(std::string_view bytes) {
  std::vector<std::string> args;
  while (!bytes.empty()) {
    const auto end = bytes.find('\0');
    args.emplace_back(bytes.substr(0, end));
    if (end == std::string_view::npos) break;
    bytes.remove_prefix(end + 1);
  }
  return args;
}

int exit_status(long long code) {
  if (code < std::numeric_limits<int>::min() || code > std::numeric_limits<int>::max())
    throw bridge::CommandError("invalid argument `code`: out of range");
  return static_cast<int>(code);
}

} // namespace process

namespace {

using bridge::CommandError;
using bridge::Invocation;
using bridge::Reply;

// Main thread: ends the process once the cookie file is complete.
//
// The process ends with _exit after flushing our own output streams. Neither
// fflush(nullptr) nor exit() is safe here: both lock every open stdio stream,
// and the speech client library keeps a reader thread blocked in a read on
// its socket stream while holding that stream's lock, so either call could
// wait forever. Everything that must reach the disk (the cookie file) has
// been written and waited for at this point.
void end_process(int status) {
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_HIGH,
      +[](gpointer data) -> gboolean {
        http::wait_for_cookie_writes();
        std::fflush(stdout);
        std::fflush(stderr);
        _exit(GPOINTER_TO_INT(data));
      },
      GINT_TO_POINTER(status), nullptr);
}

// Starts a new instance of the shell with this run's arguments: the file an
// update installed (see update::relaunch_executable), else this executable.
void start_new_instance() {
  GErrorOut error;
  GCharPtr self(g_file_read_link("/proc/self/exe", error.out()));
  if (!self) throw CommandError(std::string("cannot find the executable: ") + error.message());
  const auto kind = update::parse_bundle_type(release::settings().bundle).value_or(update::BundleType::none);
  const char* appimage = std::getenv("APPIMAGE");
  std::string exe = update::relaunch_executable(
      kind, self.get(), appimage ? std::optional<std::string_view>(appimage) : std::nullopt);
  char* raw = nullptr;
  gsize length = 0;
  GErrorOut read_error;
  if (!g_file_get_contents("/proc/self/cmdline", &raw, &length, read_error.out()))
    throw CommandError(std::string("cannot read the command line: ") + read_error.message());
  GCharPtr owned(raw);
  std::vector<std::string> args = process::split_command_line(std::string_view(raw, length));
  std::vector<char*> argv;
  argv.push_back(exe.data());
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i].data());
  argv.push_back(nullptr);
  GErrorOut spawn_error;
  if (!g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, nullptr, spawn_error.out()))
    throw CommandError(std::string("cannot start a new instance: ") + spawn_error.message());
}

void start_process_service(const ShellContext&) {
  using bridge::register_command;
  register_command({"process.restart", [](Invocation&) {
                      // The new instance must find the cookie file complete.
                      http::wait_for_cookie_writes();
                      start_new_instance();
                      end_process(0);
                      return Reply::none();
                    }});
  register_command({"process.exit", [](Invocation& call) {
                      auto code = bridge::optional_int_arg(call, "code");
                      if (!code) throw CommandError("missing argument `code`");
                      end_process(process::exit_status(*code));
                      return Reply::none();
                    }});
}

} // namespace

HostService process_service() { return HostService{"process", start_process_service, {}}; }

} // namespace shell
