// Everything the shell needs that is fixed at build time, built once before
// the event loop and owned by the application for its whole life.
#pragma once

#include "app/paths.h"
#include "assets/asset_table.h"
#include "assets/local_files.h"
#include "assets/page_policy.h"
#include "bridge/permission_table.h"
#include "window/window_config.h"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace shell {

struct Identity {
  std::string_view product_name;  // "pavoli-kids"
  std::string_view identifier;    // "com.pavoli.kids"
  std::string_view version;       // "0.1.31"
  std::string_view description;   // "暖豆儿童客户端"
};

struct UpdateFeed {
  std::string url;         // may hold {{target}}, {{arch}}, {{current_version}}
  std::string public_key;  // minisign public key; empty = not configured
};

struct WindowIcon {
  static constexpr int size = 32;
  std::array<std::uint8_t, size * size * 4> rgba{};  // rows top to bottom, no padding
};

struct ShellContext {
  Identity identity;
  MainWindowConfig window;
  PagePolicy page_policy;  // the policy applied to the page (the development policy in development builds)
  bool development = false;
  LocalFileScope local_file_scope;
  AppPaths paths;
  UpdateFeed update;
  const AssetTable& assets;
  bridge::PermissionTable permissions;
  WindowIcon icon;
};

// Builds the context from the compiled-in settings and the given table.
// Throws std::runtime_error when something is missing (for example the table
// has no entry page or the icon cannot be decoded).
std::unique_ptr<ShellContext> build_shell_context(const AssetTable& assets);

// The compiled-in identity.
Identity shell_identity();

} // namespace shell
