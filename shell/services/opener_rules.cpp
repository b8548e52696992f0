/*
 * Turns a checked local path into file URIs and asks the session bus's file manager to show the
 * item. The request is a chain of two asynchronous calls: show_in_file_manager gets the bus,
 * on_bus sends ShowItems, and on_shown reads the outcome. One heap-allocated RevealJob travels
 * along the chain as user data, and a failure at either step runs its fallback.
 */
#include "services/opener_rules.h"

#include "app/glib_ptr.h"

#include <gio/gio.h>
#include <memory>

namespace shell::opener {

namespace {

std::string to_uri(const char* path) {
  GErrorOut error;
  GCharPtr uri(g_filename_to_uri(path, nullptr, error.out()));
  if (!uri) throw OpenerError(std::string("invalid argument `path`: ") + error.message());
  return uri.get();
}

struct RevealJob {
  RevealTarget target;
  std::function<void(const RevealTarget&)> fallback;

  void fall_back(const char* why) {
    g_message("[opener] the file manager did not show %s (%s); opening its folder", target.item_uri.c_str(), why);
    fallback(target);
  }
};

void on_shown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  GErrorOut error;
  GUniquePtr<GVariant> reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, error.out()));
  if (!reply) job->fall_back(error.message());
}

void on_bus(GObject*, GAsyncResult* result, gpointer data) {
  // Takes the job back from the raw pointer, so the early return frees it; on success release()
  // passes it on to on_shown.
  std::unique_ptr<RevealJob> job(static_cast<RevealJob*>(data));
  GErrorOut error;
  GRef<GDBusConnection> bus = adopt_gref(g_bus_get_finish(result, error.out()));
  if (!bus) {
    job->fall_back(error.message());
    return;
  }
  const char* uris[] = {job->target.item_uri.c_str(), nullptr};
  // The reply is used only to tell success from failure, so no reply type is demanded.
  g_dbus_connection_call(bus.get(), file_manager_name, file_manager_path, file_manager_interface, "ShowItems",
                         g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_shown,
                         job.release());
}

} // namespace

RevealTarget reveal_target(const std::string& path) {
  if (path.empty()) throw OpenerError("invalid argument `path`: expected a non-empty path");
  // Must precede the c_str() calls, which would stop at the NUL and check "/a" for "/a\0b".
  if (path.find('\0') != std::string::npos)
    throw OpenerError("invalid argument `path`: the path contains a NUL character");
  if (!g_path_is_absolute(path.c_str()))
    throw OpenerError("invalid argument `path`: expected an absolute path, got \"" + path + "\"");
  // Purely textual: "/srv/x/..//y" becomes "/srv/y", and symbolic links are not resolved.
  GCharPtr clean(g_canonicalize_filename(path.c_str(), "/"));
  if (!g_file_test(clean.get(), G_FILE_TEST_EXISTS))
    throw OpenerError("invalid argument `path`: no such file or folder: " + std::string(clean.get()));
  // For "/" the folder is "/" too.
  GCharPtr folder(g_path_get_dirname(clean.get()));
  return {to_uri(clean.get()), to_uri(folder.get())};
}

void show_in_file_manager(RevealTarget target, std::function<void(const RevealTarget&)> fallback) {
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, new RevealJob{std::move(target), std::move(fallback)});
}

} // namespace shell::opener
