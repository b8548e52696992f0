// The build step that packs the page's output folder into the asset table.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace shell::pack {

// "'sha256-<base64 of the SHA-256 digest>'" of the bytes.
std::string csp_hash_source(std::string_view bytes);

// The exact text content of every inline script element (a script start tag
// without a src attribute), in document order. Comments are skipped.
std::vector<std::string> inline_scripts(std::string_view html);

struct PackedFile {
  std::string path;  // "/index.html"
  std::string compressed;
  std::size_t size = 0;
  std::vector<std::string> inline_script_hashes;
};

struct PackedPage {
  std::vector<PackedFile> files;            // sorted by path
  std::vector<std::string> script_hashes;   // one per .js file, sorted by text
};

// Reads every regular file below `folder`. Throws std::runtime_error.
PackedPage pack_folder(const std::filesystem::path& folder);

// The generated C++ source defining shell::packed_assets().
std::string emit_table(const PackedPage& page);

} // namespace shell::pack
