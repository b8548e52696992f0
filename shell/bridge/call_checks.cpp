/*
 * Decides whether a bridge call may run, and makes the key that the decision starts from.
 * new_invoke_key draws the key and script_with_key writes it into the page's script; refuse_call
 * later compares it with what the call carried. Its tests run in a fixed order and the first
 * failure supplies the rejection text, so the permission table is consulted last. These functions
 * keep no state between calls.
 */
#include "bridge/call_checks.h"

#include "app/glib_ptr.h"

#include <array>
#include <cerrno>
#include <cstdint>
#include <stdexcept>
#include <sys/random.h>

namespace shell::bridge {

namespace {
constexpr std::string_view key_placeholder = "__PAVOLI_INVOKE_KEY__";
}

// Differences are ORed together over the full length, so timing does not show where two keys part.
// Two empty views compare equal, which is why refuse_call turns away an empty key itself.
bool same_key(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string origin_of(std::string_view url) {
  const std::string text(url);
  GUniquePtr<GUri> uri(g_uri_parse(text.c_str(), G_URI_FLAGS_NONE, nullptr));
  if (!uri || !g_uri_get_host(uri.get()) || !*g_uri_get_host(uri.get())) return {};
  GCharPtr scheme(g_ascii_strdown(g_uri_get_scheme(uri.get()), -1));
  GCharPtr host(g_ascii_strdown(g_uri_get_host(uri.get()), -1));
  std::string origin = scheme.get();
  origin += "://";
  origin += host.get();
  if (int port = g_uri_get_port(uri.get()); port != -1) origin += ":" + std::to_string(port);
  return origin;
}

std::optional<std::string> refuse_call(const CallFacts& call, const Expected& expected, const Command* command,
                                       const PermissionTable& table) {
  if (!call.key || call.key->empty() || !same_key(*call.key, expected.key))
    return std::string("invalid invoke key");
  // An empty origin is not local even if the expected origin is empty too.
  const bool local = !call.origin.empty() && call.origin == expected.page_origin;
  if (!local) return "calls from origin " + std::string(call.origin.empty() ? "(none)" : call.origin) + " are not allowed";
  if (!command) return "unknown command " + std::string(call.command);
  // Diagnostic commands bypass the permission table. Without automation they answer exactly like
  // an unknown name, so the page cannot tell that they exist.
  if (command->diagnostic) {
    if (call.automation) return std::nullopt;
    return "unknown command " + std::string(call.command);
  }
  const Caller caller{call.window_label, call.window_label, local, call.url};
  switch (check_permission(table, call.command, caller)) {
  case Verdict::allowed:
    return std::nullopt;
  case Verdict::denied:
    return "command " + std::string(call.command) + " is denied";
  case Verdict::not_granted:
    break;
  }
  return "command " + std::string(call.command) + " is not allowed for window \"" + std::string(call.window_label) +
         "\"";
}

std::string script_with_key(std::string_view script, std::string_view key) {
  std::string out;
  out.reserve(script.size() + key.size());
  std::size_t from = 0;
  for (std::size_t at; (at = script.find(key_placeholder, from)) != std::string_view::npos;) {
    out.append(script.substr(from, at - from));
    out.append(key);
    // Continues after the placeholder in the source text, so the inserted key is not itself
    // searched.
    from = at + key_placeholder.size();
  }
  out.append(script.substr(from));
  return out;
}

std::string new_invoke_key() {
  std::array<unsigned char, 16> bytes{};
  std::size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop resumes at `got`
  // until the array is full.
  while (got < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("no random source for the invoke key");
    got += static_cast<std::size_t>(n);
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string key;
  for (unsigned char b : bytes) {
    key += hex[b >> 4];
    key += hex[b & 15];
  }
  return key;
}

} // namespace shell::bridge
