/*
 * Reads the settings out of a text block inside the executable. The block is parsed on first use
 * and the result is kept for the life of the process.
 */
#include "app/release_settings.h"

#include <cstring>

// Defined in the generated release_block.cpp: a fixed-size block that starts
// with a marker the stamping script looks for.
extern "C" char pavoli_release_block[];
extern "C" const unsigned pavoli_release_block_size;

namespace shell::release {

ReleaseSettings parse_release_settings(std::string_view block) {
  if (const auto nul = block.find('\0'); nul != std::string_view::npos) block = block.substr(0, nul);
  if (const auto colon = block.find(':'); colon != std::string_view::npos) block.remove_prefix(colon + 1);
  ReleaseSettings out;
  while (!block.empty()) {
    const auto end = block.find(';');
    const std::string_view field = block.substr(0, end);
    // A last field without ";" uses up the rest of the block, so the loop ends.
    block.remove_prefix(end == std::string_view::npos ? block.size() : end + 1);
    const auto eq = field.find('=');
    if (eq == std::string_view::npos) continue;
    // Splits at the first "=" only, so Base64 padding survives: "pubkey=ab==" gives the value
    // "ab==".
    const std::string_view name = field.substr(0, eq), value = field.substr(eq + 1);
    if (name == "version") out.version = value;
    else if (name == "bundle") out.bundle = value;
    else if (name == "pubkey") out.public_key = value;
  }
  return out;
}

const ReleaseSettings& settings() {
  // The length is capped at the block's size, so a block with no NUL is not read past its end.
  static const ReleaseSettings s = parse_release_settings(
      std::string_view(pavoli_release_block, strnlen(pavoli_release_block, pavoli_release_block_size)));
  return s;
}

} // namespace shell::release
