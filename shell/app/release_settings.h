// What the packaging step writes into the executable: the version, the
// package kind it was packed as and the update public key. The build fills
// them in from its settings; scripts/stamp-release.mjs rewrites them in a
// built executable, so a package of another version or kind needs no new
// compile.
#pragma once

#include <string>
#include <string_view>

namespace shell::release {

struct ReleaseSettings {
  std::string version;     // "0.1.31"
  std::string bundle;      // "deb", "rpm", "appimage" or "" (run from a build folder)
  std::string public_key;  // minisign public key (file Base64 or its key line); "" = none
};

// Parses the settings block's text: "version=…;bundle=…;pubkey=…;" after the
// block's marker, up to the first NUL. Unknown fields are ignored.
ReleaseSettings parse_release_settings(std::string_view block);

// This executable's settings (read once).
const ReleaseSettings& settings();

} // namespace shell::release
