/*
 * Maps a local-file request to a file on disk. The scope patterns are first expanded to root
 * folders; each request is then stripped to its path, decoded once, checked as text, and resolved
 * to a canonical path that must lie below one of those roots. The text checks come before any disk
 * access.
 */
#include "assets/local_files.h"

#include "app/glib_ptr.h"

#include <cstdlib>
#include <memory>
#include <glib.h>
#include <stdexcept>
#include <sys/stat.h>

namespace shell {

namespace fs = std::filesystem;

namespace {

fs::path expand(std::string_view pattern, const AppPaths& p) {
  static constexpr std::string_view any_depth = "/**";
  if (!pattern.ends_with(any_depth)) throw std::invalid_argument("unsupported scope pattern " + std::string(pattern));
  pattern.remove_suffix(any_depth.size());
  const std::pair<std::string_view, const fs::path*> variables[] = {
      {"$RESOURCE", &p.resource_dir}, {"$EXEDIR", &p.exe_dir},       {"$APPDATA", &p.app_data},
      {"$APPCONFIG", &p.app_config},  {"$APPLOCALDATA", &p.app_local_data},
  };
  for (const auto& [name, dir] : variables) {
    if (!pattern.starts_with(name)) continue;
    const std::string_view rest = pattern.substr(name.size());
    if (rest.empty()) return *dir;
    if (rest.front() == '/') return *dir / fs::path(rest.substr(1));
  }
  throw std::invalid_argument("unknown scope pattern " + std::string(pattern));
}

// Null buffer: realpath allocates the result with malloc, hence std::free. A path that does not
// exist gives nullopt.
std::optional<fs::path> real_path(const fs::path& p) {
  std::unique_ptr<char, decltype(&std::free)> real{::realpath(p.c_str(), nullptr), &std::free};
  if (!real) return std::nullopt;
  return fs::path(real.get());
}

// Compares whole components, so /data/app2/x is not within /data/app. The root itself does not
// count as within.
bool is_within(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // trailing separator of the root
    if (f == file.end() || *f != *r) return false;
  }
  return f != file.end();
}

bool has_percent_escape(std::string_view s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i)
    if (s[i] == '%' && g_ascii_isxdigit(s[i + 1]) && g_ascii_isxdigit(s[i + 2])) return true;
  return false;
}

LocalFileDecision refuse(std::string why) { return {std::nullopt, std::move(why)}; }

} // namespace

LocalFileScope local_file_scope(const AppPaths& paths) {
  LocalFileScope scope;
  for (const auto pattern : local_file_scope_patterns) scope.roots.push_back(expand(pattern, paths));
  return scope;
}

LocalFileDecision resolve_local_file(std::string_view uri, const LocalFileScope& scope) {
  // Must come before the c_str() call below, which would cut the text at the NUL.
  if (uri.find('\0') != std::string_view::npos) return refuse("NUL byte");
  std::string_view raw = uri;
  if (auto scheme = raw.find("://"); scheme != std::string_view::npos) {
    raw.remove_prefix(scheme + 3);
    const auto slash = raw.find_first_of("/?#");
    if (slash == std::string_view::npos || raw[slash] != '/') return refuse("no path");
    raw.remove_prefix(slash);
  }
  // The query is cut before decoding, so an escaped question mark stays in the name: "/a%3Fb?v=1"
  // becomes "/a?b".
  if (auto end = raw.find_first_of("?#"); end != std::string_view::npos) raw = raw.substr(0, end);

  GCharPtr decoded{g_uri_unescape_string(std::string(raw).c_str(), nullptr)};
  if (!decoded) return refuse("undecodable escape or NUL byte");
  const std::string path{decoded.get()};
  // "%252e" decodes to "%2e" and is refused here; the path is never decoded a second time.
  if (has_percent_escape(path)) return refuse("escape inside an escape");
  if (path.empty() || path.front() != '/') return refuse("not an absolute path");
  // Starts after the leading slash and takes one segment at a time. Empty segments, as in "/a//b",
  // pass.
  for (std::size_t start = 1; start <= path.size();) {
    const auto end = std::min(path.find('/', start), path.size());
    const std::string_view segment = std::string_view(path).substr(start, end - start);
    if (segment == ".." || segment == ".") return refuse("dot segment");
    start = end + 1;
  }

  // From here on the canonical path is used, so a link inside a root that points outside it is
  // judged by its target.
  const auto file = real_path(path);
  if (!file) return refuse("no such file");
  struct stat st {};
  if (::stat(file->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse("not a regular file");
  for (const auto& root : scope.roots) {
    // Roots are resolved on each request, so a folder created after start-up is picked up; one
    // that does not exist yet is skipped.
    const auto real_root = real_path(root);
    if (real_root && is_within(*file, *real_root)) return {*file, {}};
  }
  return refuse("outside the local-file scope");
}

} // namespace shell
