/*
 * Decides whether a caller may run a command and which values that command may touch. These are
 * separate questions: check_permission gives the verdict from the grants, while resolve_scope
 * collects value patterns that scope_allows then tests. Labels, remote URLs and scope values all
 * go through glob_match. The rules keep no state and read just the table they are given, which
 * main_permission_table builds for the main window.
 */
#include "bridge/permission_table.h"

#include <algorithm>
#include <initializer_list>

namespace shell::bridge {

// Matches the whole text, byte for byte and case-sensitively. For "a*bc" against "abbc", the star
// first takes nothing and "b" matches; "c" then fails on the second "b", so the star takes one
// character and "bc" matches the rest.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0;
  // The position of the latest '*' in the pattern, and where in the text its run currently ends.
  // Earlier stars need no retry, because their shortest match leaves the most text for what
  // follows.
  std::size_t star = std::string_view::npos, star_text = 0;
  while (t < text.size()) {
    // Tested before the literal comparison, so a '*' in the pattern stays a wildcard even when the
    // text holds a '*' too.
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_text = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // Mismatch after a star: lengthen its run by one character and retry the pattern from just
      // behind it.
      p = star + 1;
      t = ++star_text;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Text is used up, so whatever is left of the pattern must be stars: "ab*" matches "ab", "abc"
  // does not.
  return p == pattern.size();
}

namespace {

// An empty list matches nothing, so a grant without web-view patterns relies on its window
// patterns alone.
bool any_match(const std::vector<std::string>& patterns, std::string_view text) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) { return glob_match(p, text); });
}

bool context_matches(const GrantContext& context, const Caller& caller) {
  // A local grant ignores the URL. A remote grant refuses the shell's own page even when its
  // pattern would match that page's URL.
  if (context.kind == ContextKind::local) return caller.local;
  return !caller.local && glob_match(context.url_pattern, caller.url);
}

const std::vector<Grant>* grants_for(const std::map<std::string, std::vector<Grant>, std::less<>>& map,
                                     std::string_view command) {
  // The maps' transparent comparator lets a string_view be looked up without building a string.
  auto it = map.find(command);
  return it == map.end() ? nullptr : &it->second;
}

} // namespace

bool grant_matches(const Grant& grant, const Caller& caller) {
  const bool label = any_match(grant.windows, caller.window_label) || any_match(grant.webviews, caller.webview_label);
  return label && context_matches(grant.context, caller);
}

Verdict check_permission(const PermissionTable& table, std::string_view command, const Caller& caller) {
  // Denials come first, so one matching deny grant outweighs any number of allow grants.
  if (const auto* denied = grants_for(table.denied, command))
    for (const Grant& g : *denied)
      if (grant_matches(g, caller)) return Verdict::denied;
  if (const auto* allowed = grants_for(table.allowed, command))
    for (const Grant& g : *allowed)
      if (grant_matches(g, caller)) return Verdict::allowed;
  // Commands missing from the table, and commands whose grants match another caller, both end
  // here: nothing is permitted by default.
  return Verdict::not_granted;
}

std::string_view service_of(std::string_view command) {
  // Splits at the first dot, so "a.b.c" gives "a"; a name without a dot is its own service.
  const auto dot = command.find('.');
  return dot == std::string_view::npos ? command : command.substr(0, dot);
}

// Gathers patterns without giving a verdict: a denied command can still come back with allow
// entries, so check_permission has to be consulted as well. Duplicates are kept and do no harm to
// matching.
ScopeEntries resolve_scope(const PermissionTable& table, std::string_view command, const Caller& caller) {
  ScopeEntries out;
  auto append = [](std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
  };
  // A grant without a scope number, or with one the table does not define, adds no patterns; it
  // does not widen the scope.
  auto scope_of = [&](const Grant& g) -> const ScopeEntries* {
    if (!g.scope) return nullptr;
    auto it = table.command_scopes.find(*g.scope);
    return it == table.command_scopes.end() ? nullptr : &it->second;
  };
  if (const auto* allowed = grants_for(table.allowed, command))
    for (const Grant& g : *allowed)
      if (grant_matches(g, caller))
        if (const ScopeEntries* s = scope_of(g)) {
          append(out.allow, s->allow);
          append(out.deny, s->deny);
        }
  // A deny grant with a scope forbids that scope's values (allow and deny alike).
  if (const auto* denied = grants_for(table.denied, command))
    for (const Grant& g : *denied)
      if (grant_matches(g, caller))
        if (const ScopeEntries* s = scope_of(g)) {
          append(out.deny, s->allow);
          append(out.deny, s->deny);
        }
  // Added whether or not a grant matched the caller, since global scopes depend on the service
  // name alone.
  if (auto it = table.global_scopes.find(service_of(command)); it != table.global_scopes.end()) {
    append(out.allow, it->second.allow);
    append(out.deny, it->second.deny);
  }
  return out;
}

bool scope_allows(const ScopeEntries& scope, std::string_view value) {
  // Deny wins over allow, and an empty allow list refuses every value rather than permitting all.
  return any_match(scope.allow, value) && !any_match(scope.deny, value);
}

namespace {

// Links the HTTP grants to their entry in command_scopes; both sides must use the same number or
// the grants carry no patterns.
constexpr int http_scope = 1;

Grant main_window_grant(std::optional<int> scope = std::nullopt) {
  return Grant{{"main"}, {}, GrantContext{ContextKind::local, {}}, scope};
}

// Appends a grant to each command, so naming a command twice keeps both grants and resolve_scope
// merges their scopes.
void allow(PermissionTable& t, std::initializer_list<const char*> commands, std::optional<int> scope = std::nullopt) {
  for (const char* c : commands) t.allowed[c].push_back(main_window_grant(scope));
}

} // namespace

PermissionTable main_permission_table() {
  PermissionTable t;

  // HTTP: any http or https URL on any host and port.
  allow(t, {"http.fetch", "http.send", "http.readBody", "http.cancel", "http.cancelBody"}, http_scope);
  t.command_scopes[http_scope] = {{"http://*", "https://*", "http://*:*", "https://*:*"}, {}};

  allow(t, {"updater.check", "updater.download", "updater.install", "updater.downloadAndInstall"});
  allow(t, {"process.restart", "process.exit"});

  allow(t, {"opener.openUrl", "opener.revealItemInDir"});
  // The opener grants have no scope number; resolve_scope finds these patterns through service_of,
  // which turns "opener.openUrl" into "opener".
  t.global_scopes["opener"] = {{"mailto:*", "tel:*", "http://*", "https://*"}, {}};

  allow(t, {"speech.speak", "speech.stop", "speech.getVoices", "speech.isSpeaking", "speech.isInitialized",
            "speech.pause", "speech.resume", "speech.previewVoice", "speech.registerListener",
            "speech.setBackgroundBehavior"});

  // Pairing with a family service (the shell keeps the pairing; the page asks for it).
  allow(t, {"pairing.state", "pairing.pair", "pairing.forget"});

  allow(t, {"resources.close"});
  allow(t, {"app.version", "app.name", "app.identifier", "app.bundleType", "app.frameworkVersion",
            "app.registerListener", "app.supportsMultipleWindows"});

  // Stock window, web view, event, path, image, menu and tray operations. The
  // page uses none of them; they are listed so that the table says what the
  // main window may do should they ever be offered.
  allow(t, {"window.getAllWindows", "window.scaleFactor", "window.innerPosition", "window.outerPosition",
            "window.innerSize", "window.outerSize", "window.isFullscreen", "window.isMinimized",
            "window.isMaximized", "window.isFocused", "window.isDecorated", "window.isResizable",
            "window.isMaximizable", "window.isMinimizable", "window.isClosable", "window.isVisible",
            "window.isAlwaysOnTop", "window.title", "window.theme", "window.currentMonitor",
            "window.primaryMonitor", "window.availableMonitors", "window.cursorPosition"});
  // window.internalToggleMaximize is granted here and denied at the end of the function; the
  // denial prevails.
  allow(t, {"window.setPosition", "window.setSize", "window.setMinSize", "window.setMaxSize", "window.center",
            "window.show", "window.hide", "window.setFocus", "window.minimize", "window.unminimize",
            "window.maximize", "window.unmaximize", "window.toggleMaximize", "window.close", "window.destroy",
            "window.startDragging", "window.internalToggleMaximize", "window.setTitle", "window.setTheme",
            "window.setDecorations", "window.setShadow", "window.setAlwaysOnTop",
            "window.setIgnoreCursorEvents"});
  allow(t, {"webview.getAllWebviews", "webview.position", "webview.size", "webview.isVisible"});
  allow(t, {"event.emit", "event.emitTo", "event.listen", "event.unlisten"});
  allow(t, {"path.resolveDirectory", "path.resolve", "path.normalize", "path.join", "path.dirname",
            "path.extname", "path.basename", "path.isAbsolute"});
  allow(t, {"image.new", "image.fromBytes", "image.fromPath", "image.rgba", "image.size"});
  allow(t, {"menu.new", "menu.append", "menu.prepend", "menu.insert", "menu.remove", "menu.items",
            "menu.popup", "menu.setAsAppMenu", "menu.setAsWindowMenu"});
  allow(t, {"tray.new", "tray.getById", "tray.removeById", "tray.setIcon", "tray.setMenu", "tray.setTooltip",
            "tray.setTitle", "tray.setVisible"});

  // Double-clicking a drag region must not toggle maximisation.
  t.denied["window.internalToggleMaximize"].push_back(main_window_grant());
  return t;
}

} // namespace shell::bridge
