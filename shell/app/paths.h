// The shell's per-user and installation directories.
#pragma once

#include <filesystem>
#include <string_view>

namespace shell {

// The XDG base directories of the current user (as GLib reports them).
struct XdgDirs {
  std::filesystem::path data_home;    // $XDG_DATA_HOME, usually ~/.local/share
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME, usually ~/.config
  std::filesystem::path cache_home;   // $XDG_CACHE_HOME, usually ~/.cache
};

struct AppPaths {
  std::filesystem::path exe_dir;         // directory of the running executable
  std::filesystem::path resource_dir;    // packaged resources ($RESOURCE)
  std::filesystem::path app_data;        // $APPDATA
  std::filesystem::path app_local_data;  // $APPLOCALDATA: web view storage (local storage, IndexedDB)
  std::filesystem::path app_config;      // $APPCONFIG
  std::filesystem::path app_cache;       // web view caches and the HTTP service's cookie file
};

// Pure: every per-user directory is the XDG base directory followed by the
// identifier. An executable installed in PREFIX/bin finds its resources in
// PREFIX/lib/PRODUCT; anywhere else (a build tree, an unpacked archive) they
// sit beside the executable.
AppPaths app_paths(const std::filesystem::path& executable, const XdgDirs& xdg,
                   std::string_view identifier, std::string_view product_name);

// The running process's directories. Creates nothing.
AppPaths current_app_paths();

} // namespace shell
