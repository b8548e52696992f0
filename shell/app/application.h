// Start-up and the run of the shell.
#pragma once

#include "app/device_permissions.h"
#include "app/service_registry.h"

#include <cstddef>
#include <functional>
#include <string>
#include <system_error>

namespace shell {

struct ShellContext;
class AssetTable;

inline constexpr int exit_ok = 0;
inline constexpr int exit_startup_failed = 101;

// Options only the test variant sets; the production executable uses the defaults.
struct RunOptions {
  bool automation = false;            // let WebKitWebDriver drive the window
  bool mock_capture_devices = false;  // WebKit's mock camera and microphone
  bool close_when_loaded = false;     // close the window (as its close button would) once the page has loaded
};

// Assembles the shell and runs it until the window closes: 0, or 101 with one
// line on standard error when start-up fails.
int run(const AssetTable& assets, const RunOptions& options = {});

// The application builder: the device-permission policy and the host services.
class AppBuilder {
public:
  AppBuilder& device_policy(DevicePolicy policy) {
    policy_ = policy;
    return *this;
  }
  AppBuilder& service(HostService service) {
    services_.add(std::move(service));
    return *this;
  }
  const ServiceRegistry& services() const { return services_; }

  // Step 6: start-up hooks, the window and the GTK loop. Throws on failure.
  int run(const ShellContext& context, const RunOptions& options) const;

private:
  DevicePolicy policy_ = device_permission_policy;
  ServiceRegistry services_;
};

// Runs every start-up hook in registration order. Throws std::runtime_error
// naming the service whose hook failed.
void run_startup_hooks(const ServiceRegistry& services, const ShellContext& context);

class ThreadStartError : public std::system_error {
public:
  using std::system_error::system_error;
};

// Runs `work` on a new thread with a stack of `stack_bytes` and waits for it.
// Rethrows what `work` throws; throws ThreadStartError when the thread cannot
// be created.
void run_on_thread(std::size_t stack_bytes, const std::function<void()>& work);

// One line: control characters (newlines included) become spaces.
std::string one_line(std::string text);

} // namespace shell
