// Permission matching: patterns, grants and scopes of the compiled-in table,
// and of a table whose patterns come from the input.
#include "bridge/permission_table.h"
#include "fuzz_input.h"

using namespace shell::bridge;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PermissionTable table = main_permission_table();
  // command, window label, page URL, scoped value, pattern
  const auto f = fuzz::fields(data, size, 5);
  for (bool local : {true, false}) {
    const Caller caller{f[1], f[1], local, f[2]};
    const Verdict verdict = check_permission(table, f[0], caller);
    const ScopeEntries scope = resolve_scope(table, f[0], caller);
    const bool in_scope = scope_allows(scope, f[3]);
    if (verdict == Verdict::allowed) fuzz::check(local && f[1] == "main", "a grant outside the main window's own page");
    (void)in_scope;
  }
  (void)service_of(f[0]);

  const bool matched = glob_match(f[4], f[3]);
  if (f[4].find('*') == std::string_view::npos) fuzz::check(matched == (f[4] == f[3]), "a pattern without '*' is not equality");
  if (f[4] == "*") fuzz::check(matched, "'*' did not match everything");

  Grant grant;
  grant.windows = {std::string(f[4])};
  grant.context.kind = ContextKind::remote;
  grant.context.url_pattern = std::string(f[4]);
  (void)grant_matches(grant, Caller{f[1], f[1], false, f[2]});
  return 0;
}
