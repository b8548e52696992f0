// The local-file scheme: files from the user's disk, limited to a fixed scope.
#pragma once

#include "app/paths.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// "$APPDATA/**" style patterns: a base directory variable, an optional
// sub-folder, and "/**" for anything at any depth below it.
inline constexpr std::string_view local_file_scope_patterns[] = {
    "$RESOURCE/**",
    "$EXEDIR/**",
    "$EXEDIR/assets/custom-models/**",
    "$APPDATA/**",
    "$APPDATA/custom-models/**",
    "$APPCONFIG/**",
    "$APPLOCALDATA/**",
};

// The directories the patterns stand for (not yet canonicalised).
struct LocalFileScope {
  std::vector<std::filesystem::path> roots;
};

// Throws std::invalid_argument for a pattern it cannot expand.
LocalFileScope local_file_scope(const AppPaths& paths);

struct LocalFileDecision {
  std::optional<std::filesystem::path> file;  // canonical path of the file to serve
  std::string refusal;                        // why not, when refused
  explicit operator bool() const { return file.has_value(); }
};

// A request URI (or a bare absolute path) on the local-file scheme. Refuses
// dot segments, NUL bytes, escapes that decode to further escapes, relative
// paths, missing files, anything that is not a regular file, and every file
// whose canonical path (symbolic links resolved) lies outside the scope.
LocalFileDecision resolve_local_file(std::string_view uri, const LocalFileScope& scope);

} // namespace shell
