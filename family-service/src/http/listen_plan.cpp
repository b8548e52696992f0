/*
 * Turns the requested listen addresses into a list of sockets to open without duplicates, each
 * marked for http or https by whether GLib calls its address loopback. The machine's addresses are
 * gathered separately and passed in, so the planning itself reads no system state. One bad address
 * ends it with an empty list and a message in `error`.
 */
#include "http/listen_plan.h"

#include "app/glib_extra.h"

#include <gio/gio.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <memory>

namespace fs {

std::string Listener::origin() const {
  std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
  return std::string(https ? "https://" : "http://") + host + ":" + std::to_string(port);
}

bool isLoopbackIp(const std::string& ip) {
  GRef<GInetAddress> a = GRef<GInetAddress>::adopt(g_inet_address_new_from_string(ip.c_str()));
  return a && g_inet_address_get_is_loopback(a.get());
}

std::vector<Listener> planListeners(const std::vector<ListenAddress>& wanted,
                                    const std::vector<std::string>& machineAddresses, std::string& error) {
  std::vector<Listener> plan;
  auto add = [&plan](const std::string& ip, int port) {
    Listener l{ip, port, !isLoopbackIp(ip)};
    bool seen = std::any_of(plan.begin(), plan.end(), [&](const Listener& o) { return o.ip == l.ip && o.port == port; });
    if (!seen) plan.push_back(l);
  };
  for (const auto& w : wanted) {
    std::string host = w.host == "localhost" ? "127.0.0.1" : w.host;
    GRef<GInetAddress> a = GRef<GInetAddress>::adopt(g_inet_address_new_from_string(host.c_str()));
    if (!a) {
      error = "--listen 的主机必须是 IP 地址：" + w.host;
      return {};
    }
    if (!g_inet_address_get_is_any(a.get())) {
      // The text is made from the parsed address, so two spellings of one IPv6 address compare
      // equal in add().
      GCharPtr text(g_inet_address_to_string(a.get()));
      add(text.get(), w.port);
      continue;
    }
    GSocketFamily family = g_inet_address_get_family(a.get());
    for (const auto& m : machineAddresses) {
      GRef<GInetAddress> ma = GRef<GInetAddress>::adopt(g_inet_address_new_from_string(m.c_str()));
      // "::" stands for both families, as the kernel would bind it.
      if (ma && (family == G_SOCKET_FAMILY_IPV6 || g_inet_address_get_family(ma.get()) == family)) add(m, w.port);
    }
  }
  // Loopback first: it needs no certificate and is what the machine's own client uses.
  std::stable_partition(plan.begin(), plan.end(), [](const Listener& l) { return !l.https; });
  return plan;
}

std::vector<std::string> machineAddresses() {
  std::vector<std::string> out;
  struct ifaddrs* raw = nullptr;
  if (getifaddrs(&raw) != 0) return {"127.0.0.1"};
  std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs*)> list(raw, freeifaddrs);
  for (auto* i = raw; i; i = i->ifa_next) {
    // An interface may be listed without an address, so the pointer is tested before its family is
    // read.
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP)) continue;
    GRef<GInetAddress> a;
    if (i->ifa_addr->sa_family == AF_INET)
      a = GRef<GInetAddress>::adopt(g_inet_address_new_from_bytes(
          reinterpret_cast<const guint8*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr), G_SOCKET_FAMILY_IPV4));
    else if (i->ifa_addr->sa_family == AF_INET6)
      a = GRef<GInetAddress>::adopt(g_inet_address_new_from_bytes(
          reinterpret_cast<const guint8*>(&reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr),
          G_SOCKET_FAMILY_IPV6));
    // `a` is still null here for families other than IPv4 and IPv6.
    if (!a || g_inet_address_get_is_link_local(a.get())) continue;
    GCharPtr text(g_inet_address_to_string(a.get()));
    if (std::find(out.begin(), out.end(), text.get()) == out.end()) out.emplace_back(text.get());
  }
  // Loopback is added even when its interface is down, so a wildcard that covers IPv4 still yields
  // a local listener.
  if (std::find(out.begin(), out.end(), "127.0.0.1") == out.end()) out.emplace_back("127.0.0.1");
  return out;
}

} // namespace fs
