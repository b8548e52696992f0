/*
 * Works out the shell's directories from the executable's location and the XDG base directories.
 * The lookup of the running process feeds a function that only computes paths, so the layout rules
 * can be exercised with made-up input.
 */
#include "app/paths.h"

#include "app/identity.h"

#include <glib.h>
#include <stdexcept>
#include <system_error>

namespace shell {

namespace fs = std::filesystem;

AppPaths app_paths(const fs::path& executable, const XdgDirs& xdg, std::string_view identifier,
                   std::string_view product_name) {
  AppPaths p;
  p.exe_dir = executable.parent_path();
  // For example, /usr/bin/pavoli-kids gives /usr/lib/pavoli-kids. A relative "bin" has no parent
  // to build on and counts as beside the executable.
  if (p.exe_dir.filename() == "bin" && p.exe_dir.has_parent_path() && p.exe_dir.parent_path() != p.exe_dir)
    p.resource_dir = p.exe_dir.parent_path() / "lib" / fs::path(product_name);
  else
    p.resource_dir = p.exe_dir;
  const fs::path id{identifier};
  p.app_data = xdg.data_home / id;
  p.app_local_data = xdg.data_home / id;
  p.app_config = xdg.config_home / id;
  p.app_cache = xdg.cache_home / id;
  return p;
}

AppPaths current_app_paths() {
  std::error_code ec;
  // The kernel's link names the real binary, so starting through a symbolic link still finds the
  // installed folder.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw std::runtime_error("cannot find the executable: " + ec.message());
  const XdgDirs xdg{g_get_user_data_dir(), g_get_user_config_dir(), g_get_user_cache_dir()};
  return app_paths(exe, xdg, identity::identifier, identity::product_name);
}

} // namespace shell
