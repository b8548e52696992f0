// The checks every bridge call passes before anything runs, in this order:
// the invoke key, the caller's origin, a known command, the permission table.
#pragma once

#include "bridge/command.h"
#include "bridge/permission_table.h"

#include <optional>
#include <string>
#include <string_view>

namespace shell::bridge {

struct CallFacts {
  std::optional<std::string_view> key;  // the key the call carried
  std::string_view origin;              // the caller's origin, as the engine reports it
  std::string_view url;                 // the caller's page URL
  std::string_view command;
  std::string_view window_label;
  bool automation = false;  // the view is driven by WebDriver (test variant)
};

struct Expected {
  std::string_view key;          // this run's invoke key
  std::string_view page_origin;  // the shell's own page origin
};

// Nothing when the call may run; otherwise the text the call is rejected with.
// `command` is what the name resolved to (nullptr: no such command).
std::optional<std::string> refuse_call(const CallFacts& call, const Expected& expected, const Command* command,
                                       const PermissionTable& table);

// "scheme://host[:port]" of a URL; empty when it has none.
std::string origin_of(std::string_view url);

// Compares without an early exit on the first difference.
bool same_key(std::string_view a, std::string_view b);

// The initialization script with this run's key in place of its placeholder.
std::string script_with_key(std::string_view script, std::string_view key);

// 128 bits from the system's random source, as 32 hex digits.
std::string new_invoke_key();

} // namespace shell::bridge
