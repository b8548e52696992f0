// Host services are registered in a fixed order (HTTP, update, process, opener,
// speech). Each may have a start-up hook (run on the main thread before the
// window is created, in registration order) and a page script (injected at
// document start, in registration order, after the bridge script).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

struct ShellContext;

struct HostService {
  std::string name;
  // May throw std::runtime_error: start-up then fails with status 101.
  std::function<void(const ShellContext&)> startup;
  std::string page_script;
};

class ServiceRegistry {
public:
  void add(HostService service) { services_.push_back(std::move(service)); }
  const std::vector<HostService>& services() const { return services_; }
private:
  std::vector<HostService> services_;
};

// Each service file provides its registration function; start-up calls them
// in the fixed order. A service that has nothing to register yet returns an
// entry with no hook and no script.
HostService http_service();
HostService update_service();
HostService process_service();
HostService opener_service();
HostService speech_service();
HostService pairing_service();

} // namespace shell
