// Deleters for the GLib and libsoup types the family service owns, on top
// of the shell's ownership helpers.
#pragma once

#include "app/glib_ptr.h"

#include <libsoup/soup.h>

namespace shell {
template <> struct GFreeDeleter<SoupMultipart> {
  void operator()(SoupMultipart* p) const noexcept { soup_multipart_free(p); }
};
template <> struct GFreeDeleter<SoupMessageHeaders> {
  void operator()(SoupMessageHeaders* p) const noexcept { soup_message_headers_unref(p); }
};
template <> struct GFreeDeleter<GMappedFile> {
  void operator()(GMappedFile* p) const noexcept { g_mapped_file_unref(p); }
};
template <> struct GFreeDeleter<GDateTime> {
  void operator()(GDateTime* p) const noexcept { g_date_time_unref(p); }
};
template <> struct GFreeDeleter<GChecksum> {
  void operator()(GChecksum* p) const noexcept { g_checksum_free(p); }
};
template <> struct GFreeDeleter<GMainContext> {
  void operator()(GMainContext* p) const noexcept { g_main_context_unref(p); }
};
} // namespace shell

namespace fs {
using shell::GCharPtr;
using shell::GErrorOut;
using shell::GRef;
using shell::GUniquePtr;

// Bytes of a GBytes as a string_view-compatible pair.
inline std::string_view bytesView(GBytes* b) {
  if (!b) return {};
  gsize n = 0;
  auto* d = static_cast<const char*>(g_bytes_get_data(b, &n));
  return {d ? d : "", n};
}
} // namespace fs
