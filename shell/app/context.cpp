/*
 * Gathers the build-time settings into the one context the shell runs with. The build starts by
 * looking up the entry page in the asset table, then derives hosts, directories and file scope,
 * and decodes the window icon last. A missing page, an unreadable executable path or a bad icon
 * ends it with an exception, so no partly filled context is returned.
 */
#include "app/context.h"

#include "build_config.h"
#include "app/glib_ptr.h"
#include "app/identity.h"
#include "app/release_settings.h"

#include <algorithm>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <span>
#include <stdexcept>

namespace shell::embedded {
extern const std::span<const unsigned char> window_icon_png;
}

namespace shell {

namespace {

WindowIcon decode_icon(std::span<const unsigned char> png) {
  // The stream borrows the PNG bytes without copying them (no free function is passed), so they
  // must outlive it; it ends with this function.
  GRef<GInputStream> stream = adopt_gref(g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr));
  GErrorOut error;
  GRef<GdkPixbuf> pixbuf = adopt_gref(gdk_pixbuf_new_from_stream(stream.get(), nullptr, error.out()));
  if (!pixbuf) throw std::runtime_error(std::string("window icon: ") + error.message());
  // These checks keep the copy below in bounds: 32 x 32 pixels of 4 one-byte channels are exactly
  // the 4096 bytes of the rgba array.
  if (gdk_pixbuf_get_width(pixbuf.get()) != WindowIcon::size || gdk_pixbuf_get_height(pixbuf.get()) != WindowIcon::size ||
      !gdk_pixbuf_get_has_alpha(pixbuf.get()) || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4 ||
      gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8)
    throw std::runtime_error("window icon: not a 32x32 RGBA image");
  WindowIcon icon;
  const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
  const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
  constexpr int row = WindowIcon::size * 4;
  // The source advances by the rowstride, which may include padding, while the target advances by
  // 128 bytes, so the padding is dropped.
  for (int y = 0; y < WindowIcon::size; ++y)
    std::copy_n(pixels + y * stride, row, icon.rgba.begin() + y * row);
  return icon;
}

} // namespace

Identity shell_identity() {
  // The version is a view into the static settings object, which lives until the process exits.
  return {identity::product_name, identity::identifier, release::settings().version, identity::description};
}

// The context keeps a reference to the table, not a copy, so the table must outlive it.
std::unique_ptr<ShellContext> build_shell_context(const AssetTable& assets) {
  MainWindowConfig window;
  if (!assets.find("/" + window.page)) throw std::runtime_error("the packed page has no /" + window.page);
  const DeploymentHosts hosts = deployment_hosts_from_build();
#ifdef PAVOLI_DEVELOPMENT
  constexpr bool development = true;
#else
  constexpr bool development = false;
#endif
  AppPaths paths = current_app_paths();
  // The scope is built while paths still holds its values; both are moved into the context below.
  LocalFileScope scope = local_file_scope(paths);
  return std::make_unique<ShellContext>(
      shell_identity(),
      std::move(window),
      development ? development_policy(hosts) : page_policy(hosts),
      development,
      std::move(scope),
      std::move(paths),
      UpdateFeed{PAVOLI_UPDATE_FEED_URL, release::settings().public_key},
      assets,
      bridge::main_permission_table(),
      decode_icon(embedded::window_icon_png));
}

} // namespace shell
