/*
 * Checks how a path becomes the pair of URIs used to show it in a file manager, and what happens
 * with and without such a program on the bus. The path test works on real files in a temporary
 * folder, with refusals turned into text. The bus test starts a private D-Bus daemon, first with
 * nobody owning the file manager's name, so the fallback runs, then with an object in the same
 * process that answers ShowItems. Replies and method calls are delivered by the default main
 * context, so the test has to keep iterating it while it waits.
 */
#include "app/glib_ptr.h"
#include "services/opener_rules.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

using namespace shell;
using namespace shell::opener;

namespace {

struct TempDir {
  std::string path;
  TempDir() {
    GCharPtr dir(g_dir_make_tmp("pavoli-opener-XXXXXX", nullptr));
    path = dir.get();
  }
  ~TempDir() {
    GRef<GFile> dir = adopt_gref(g_file_new_for_path(path.c_str()));
    // The file goes before its folder, because a folder can only be deleted when empty. A test
    // that did not create them is fine too: errors are ignored.
    for (const char* name : {"sub dir/book #1.pdf", "sub dir"}) {
      GRef<GFile> child = adopt_gref(g_file_resolve_relative_path(dir.get(), name));
      g_file_delete(child.get(), nullptr, nullptr);
    }
    g_rmdir(path.c_str());
  }
};

// Only OpenerError becomes text; another exception fails the test.
std::string refusal(const std::string& path) {
  try {
    reveal_target(path);
  } catch (const OpenerError& e) {
    return e.what();
  }
  return "accepted";
}

// Runs the default main context until `done` or `seconds` have passed.
template <typename F> bool iterate_until(F done, int seconds = 20) {
  // The monotonic clock does not jump when the system time is set, so the limit holds.
  const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
  // Iterations do not block, so the deadline is noticed even when no event arrives; the 2 ms sleep
  // avoids a busy loop while idle.
  while (!done() && g_get_monotonic_time() < deadline)
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  // Asked once more, so a condition met by the last iteration still counts.
  return done();
}

} // namespace

TEST(OpenerReveal, PathRules) {
  TempDir tmp;
  const std::string folder = tmp.path + "/sub dir";
  const std::string file = folder + "/book #1.pdf";
  ASSERT_EQ(g_mkdir(folder.c_str(), 0700), 0);
  ASSERT_TRUE(g_file_set_contents(file.c_str(), "%PDF", -1, nullptr));

  // The NUL row needs its length of 12 (4 + 1 + 7), or it would shrink to "/etc". "~" is not
  // expanded and so counts as relative. The last row shows that the same file is accepted by its
  // absolute path.
  const struct {
    std::string path;
    std::string expected;
  } refusals[] = {
      {"", "invalid argument `path`: expected a non-empty path"},
      {"sub dir/book #1.pdf", "invalid argument `path`: expected an absolute path, got \"sub dir/book #1.pdf\""},
      {"./x", "invalid argument `path`: expected an absolute path, got \"./x\""},
      {"~/x", "invalid argument `path`: expected an absolute path, got \"~/x\""},
      {tmp.path + "/missing.pdf", "invalid argument `path`: no such file or folder: " + tmp.path + "/missing.pdf"},
      {std::string("/etc\0/passwd", 12), "invalid argument `path`: the path contains a NUL character"},
      {file, "accepted"},
  };
  for (const auto& c : refusals) EXPECT_EQ(refusal(c.path), c.expected) << c.path;

  // Unusual characters are escaped; dot segments and doubled slashes go.
  GCharPtr file_uri(g_filename_to_uri(file.c_str(), nullptr, nullptr));
  GCharPtr folder_uri(g_filename_to_uri(folder.c_str(), nullptr, nullptr));
  const RevealTarget t = reveal_target(tmp.path + "//sub dir/./../sub dir/book #1.pdf");
  EXPECT_EQ(t.item_uri, file_uri.get());
  EXPECT_EQ(t.folder_uri, folder_uri.get());
  // An unescaped "#" would start a fragment and cut the file name short.
  EXPECT_NE(t.item_uri.find("sub%20dir/book%20%231.pdf"), std::string::npos) << t.item_uri;

  // A folder is shown in its parent; the root is its own parent.
  EXPECT_EQ(reveal_target(folder + "/").item_uri, folder_uri.get());
  // The folder's parent is the temporary folder, so its folder URI equals the item URI of that
  // parent.
  EXPECT_EQ(reveal_target(folder).folder_uri, reveal_target(tmp.path).item_uri);
  EXPECT_EQ(reveal_target("/").folder_uri, "file:///");
}

// The file manager on a private session bus: a present one gets ShowItems with
// the item's URI; without one, the folder is opened instead.
TEST(OpenerReveal, AsksTheFileManagerElseOpensTheFolder) {
  GCharPtr daemon(g_find_program_in_path("dbus-daemon"));
  if (!daemon) GTEST_SKIP() << "dbus-daemon is not installed";
  GRef<GTestDBus> bus_daemon = adopt_gref(g_test_dbus_new(G_TEST_DBUS_NONE));
  // Also points the session bus address at this daemon, so it must come before anything connects
  // to the session bus.
  g_test_dbus_up(bus_daemon.get());

  TempDir tmp;
  const RevealTarget target = reveal_target(tmp.path);
  std::vector<std::string> fallbacks;
  auto record_fallback = [&](const RevealTarget& t) { fallbacks.push_back(t.folder_uri); };

  // Nobody owns the file manager's name on this new bus, so the request fails and the fallback
  // gets the target.
  show_in_file_manager(target, record_fallback);
  ASSERT_TRUE(iterate_until([&] { return !fallbacks.empty(); }));
  EXPECT_EQ(fallbacks, std::vector<std::string>{target.folder_uri});

  // Filled by the method handler through its data pointer, so it must outlive the registered
  // object.
  struct Shown {
    std::vector<std::string> uris;
    std::string startup_id;
    int calls = 0;
  } shown;
  GErrorOut error;
  GRef<GDBusConnection> bus = adopt_gref(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.out()));
  ASSERT_TRUE(bus) << error.message();
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
      "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
      "<arg type='as' name='uris' direction='in'/><arg type='s' name='startupId' direction='in'/>"
      "</method></interface></node>",
      error.out());
  ASSERT_TRUE(info) << error.message();
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
         GDBusMethodInvocation* invocation, gpointer data) {
        auto* s = static_cast<Shown*>(data);
        const char** list = nullptr;
        const char* startup = nullptr;
        // The strings are borrowed from the parameters and only the array is allocated, hence the
        // copies and the single g_free.
        g_variant_get(parameters, "(^a&s&s)", &list, &startup);
        for (const char** u = list; u && *u; ++u) s->uris.emplace_back(*u);
        g_free(list);
        s->startup_id = startup;
        ++s->calls;
        // ShowItems has no return values, but the caller still needs the empty reply to know that
        // it succeeded.
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr, nullptr, {}};
  // The object is registered before the name is requested, so a call to the name finds it in
  // place.
  const guint object = g_dbus_connection_register_object(bus.get(), file_manager_path, info->interfaces[0], &vtable,
                                                         &shown, nullptr, error.out());
  // The registration holds its own reference to the interface description.
  g_dbus_node_info_unref(info);
  ASSERT_NE(object, 0u) << error.message();
  // The blocking call returns after the daemon has answered, so the request for the name is
  // settled before the next show_in_file_manager.
  GUniquePtr<GVariant> owned(g_dbus_connection_call_sync(
      bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", file_manager_name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      error.out()));
  ASSERT_TRUE(owned) << error.message();

  show_in_file_manager(target, record_fallback);
  ASSERT_TRUE(iterate_until([&] { return shown.calls > 0; }));
  EXPECT_EQ(shown.uris, std::vector<std::string>{target.item_uri});
  EXPECT_EQ(shown.startup_id, "");
  // The answer arrives and nothing falls back to the folder.
  iterate_until([&] { return fallbacks.size() > 1; }, 1);
  // The one entry is from the first call; the second of waiting above gave a late fallback time to
  // appear.
  EXPECT_EQ(fallbacks.size(), 1u);

  g_dbus_connection_unregister_object(bus.get(), object);
  // Stopping the daemon waits for the shared session connection to go away, so this reference has
  // to be dropped first, after its last use.
  bus.reset();
  g_test_dbus_down(bus_daemon.get());
}
