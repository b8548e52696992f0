// Answering a request on the page scheme: pure functions, run on a worker thread.
#pragma once

#include "assets/asset_table.h"
#include "assets/page_policy.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell::page {

inline constexpr std::string_view script_nonce_placeholder = "__SHELL_SCRIPT_NONCE__";
inline constexpr std::string_view style_nonce_placeholder = "__SHELL_STYLE_NONCE__";

using RandomSource = std::function<std::uint64_t()>;

// 64 bits from the system's random source.
std::uint64_t system_random_u64();

// Step 1: the path of a request URI (query and fragment ignored, one trailing
// "/" dropped, percent-decoded, leading "/" dropped). "" stands for the entry
// page. A path that cannot be decoded (bad escape, NUL) also yields "".
std::string request_path(std::string_view uri);

// Step 2: the path itself, then with ".html", then "/index.html" below it,
// then the entry page. Null only when the table has no entry page.
const AssetEntry* resolve_asset(const AssetTable& table, std::string_view path);

struct Nonces {
  std::vector<std::string> script;
  std::vector<std::string> style;
};

// Replaces every placeholder occurrence with its own fresh nonce, in document order.
Nonces replace_nonce_placeholders(std::string& html, const RandomSource& random);

// By extension; fonts are recognised by their content.
std::string content_type(std::string_view key, std::string_view body);

struct PageResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::string allow_origin;
  std::optional<std::string> content_security_policy;  // HTML only
};

// Steps 1-5 for one request URI.
PageResponse answer(const AssetTable& table, const PagePolicy& policy, std::string_view uri,
                    const RandomSource& random);

} // namespace shell::page
