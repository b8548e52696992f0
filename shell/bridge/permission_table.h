// The compiled-in table of which bridge commands a window may call, and the
// pure rules that read it.
//
// A command is allowed when at least one allow grant matches the caller and no
// deny grant does. A grant matches when the caller's window label matches one
// of its window-label patterns (or its web-view label one of the web-view-label
// patterns) and the caller's context is the grant's context: the shell's own
// page origin ("local"), or a remote URL matching the grant's pattern.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::bridge {

// Values a command may act on (URLs for the HTTP service and the link opener).
struct ScopeEntries {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

enum class ContextKind { local, remote };

struct GrantContext {
  ContextKind kind = ContextKind::local;
  std::string url_pattern;  // remote only
};

struct Grant {
  std::vector<std::string> windows;   // window-label patterns
  std::vector<std::string> webviews;  // web-view-label patterns
  GrantContext context;
  std::optional<int> scope;  // command scope number
};

struct PermissionTable {
  std::map<std::string, std::vector<Grant>, std::less<>> allowed;
  std::map<std::string, std::vector<Grant>, std::less<>> denied;
  std::map<int, ScopeEntries> command_scopes;
  std::map<std::string, ScopeEntries, std::less<>> global_scopes;  // service name -> scope
};

// Who is calling. `local` is true when the caller's origin is the shell's own
// page origin; `url` is the caller's page URL (matched by remote grants).
struct Caller {
  std::string_view window_label;
  std::string_view webview_label;
  bool local = false;
  std::string_view url;
};

enum class Verdict { allowed, not_granted, denied };

// '*' matches any run of characters (including none); everything else matches itself.
bool glob_match(std::string_view pattern, std::string_view text);

bool grant_matches(const Grant& grant, const Caller& caller);

Verdict check_permission(const PermissionTable& table, std::string_view command, const Caller& caller);

// "http.fetch" -> "http".
std::string_view service_of(std::string_view command);

// The scope a call runs with: the command scopes of the matching allow grants,
// the deny lists of the matching deny grants' scopes, and the service's global
// scope.
ScopeEntries resolve_scope(const PermissionTable& table, std::string_view command, const Caller& caller);

// A value is in scope when an allow pattern matches it and no deny pattern does.
bool scope_allows(const ScopeEntries& scope, std::string_view value);

// The table of the main window.
PermissionTable main_permission_table();

} // namespace shell::bridge
