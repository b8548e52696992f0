/*
 * Unpacks a packed asset in one call, into a buffer sized from the entry's recorded length.
 */
#include "assets/asset_table.h"

#include <brotli/decode.h>
#include <stdexcept>

namespace shell {

std::string decompress(const AssetEntry& entry) {
  std::string out(entry.size, '\0');
  // Goes in as the buffer's capacity and comes back as the number of bytes written; a shorter
  // result is treated as corrupt.
  size_t decoded = out.size();
  const auto result = BrotliDecoderDecompress(
      entry.compressed.size(), reinterpret_cast<const uint8_t*>(entry.compressed.data()), &decoded,
      reinterpret_cast<uint8_t*>(out.data()));
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size)
    throw std::runtime_error("corrupt packed asset " + std::string(entry.path));
  return out;
}

} // namespace shell
