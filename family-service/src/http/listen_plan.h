// Where the service listens, and how: loopback addresses speak http, every
// other address https. A wildcard (0.0.0.0, ::) becomes one listener per
// address of the machine, so that loopback keeps plain http while the network
// addresses speak https on the same port.
#pragma once

#include "http/http_rules.h"

#include <string>
#include <vector>

namespace fs {

struct Listener {
  std::string ip;
  int port = 0;
  bool https = false;
  // "http://127.0.0.1:8787", "https://[fd00::5]:8787"
  std::string origin() const;
};

bool isLoopbackIp(const std::string& ip);

// The listeners for the --listen addresses, given the machine's addresses
// (as from machineAddresses()). Duplicates are dropped; an address that is
// not an IP gives an empty plan with `error` set.
std::vector<Listener> planListeners(const std::vector<ListenAddress>& wanted,
                                    const std::vector<std::string>& machineAddresses, std::string& error);

// The machine's IPv4 and IPv6 addresses (loopback included, IPv6 link-local left out).
std::vector<std::string> machineAddresses();

} // namespace fs
