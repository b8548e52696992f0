// The page's files, packed into the executable at build time by pavoli-pack.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace shell {

struct AssetEntry {
  std::string_view path;         // below the page's output folder, with a leading "/"
  std::string_view compressed;   // a standard Brotli stream
  std::size_t size = 0;          // size after decompression
  // HTML files: one CSP hash source ('sha256-…') per inline script element.
  std::span<const std::string_view> inline_script_hashes;
};

// An exact-match map over entries sorted by path, plus the CSP hash sources of
// every script file (sorted by their text).
class AssetTable {
public:
  constexpr AssetTable(std::span<const AssetEntry> entries_sorted_by_path,
                       std::span<const std::string_view> script_hashes)
      : entries_(entries_sorted_by_path), script_hashes_(script_hashes) {}

  constexpr const AssetEntry* find(std::string_view path) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    return it != entries_.end() && it->path == path ? &*it : nullptr;
  }
  constexpr std::span<const AssetEntry> entries() const { return entries_; }
  constexpr std::span<const std::string_view> script_hashes() const { return script_hashes_; }

private:
  std::span<const AssetEntry> entries_;
  std::span<const std::string_view> script_hashes_;
};

// The table generated from the page build (linked from pavoli_assets).
const AssetTable& packed_assets();

// Decompresses one entry. Throws std::runtime_error on a corrupt stream.
std::string decompress(const AssetEntry& entry);

} // namespace shell
