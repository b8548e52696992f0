/*
 * Checks four parts of startup directly: the hook runner, the thread helper, the context builder
 * and the TLS provider. The context tests use the packed assets or a small table of their own. The
 * TLS provider is state of the whole process, so its test has to hold in whatever order the tests
 * run.
 */
#include "app/application.h"
#include "app/context.h"
#include "app/glib_ptr.h"
#include "app/tls.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <stdexcept>

using namespace shell;

TEST(Startup, HooksRunInRegistrationOrderAndAFailureNamesItsService) {
  std::vector<std::string> ran;
  ServiceRegistry services;
  for (const char* name : {"http", "update", "process"})
    services.add({name, [&ran, name](const ShellContext&) { ran.push_back(name); }, {}});
  // This service has no native hook. The runner has to pass over it and go on to "speech", and
  // `ran` shows no trace of it.
  services.add({"opener", {}, "/* script only */"});
  // The line break in the message shows that one_line() folds it: "engine\nbroken" is expected as
  // "engine broken".
  services.add({"speech", [](const ShellContext&) { throw std::runtime_error("engine\nbroken"); }, {}});
  services.add({"never", [&ran](const ShellContext&) { ran.push_back("never"); }, {}});

  const auto context = build_shell_context(packed_assets());
  try {
    run_startup_hooks(services, *context);
    FAIL() << "the failing hook was not reported";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(one_line(e.what()), "the speech service failed to start: engine broken");
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"http", "update", "process"}));
}

TEST(Startup, ContextThreadHasAnEightMebibyteStack) {
  std::size_t stack = 0;
  // The lambda writes to a local by reference and the value is read right after the call, so
  // run_on_thread() must not return before its thread has ended.
  run_on_thread(8 * 1024 * 1024, [&stack] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_THROW(run_on_thread(1 << 20, [] { throw std::invalid_argument("x"); }), std::invalid_argument);
  // A stack of 2^62 bytes cannot be mapped, so the thread never starts, which is a different error
  // from one thrown inside it.
  EXPECT_THROW(run_on_thread(std::size_t(1) << 62, [] {}), ThreadStartError);
}

TEST(Startup, ContextHoldsTheCompiledInSettings) {
  const auto c = build_shell_context(packed_assets());
  EXPECT_EQ(c->identity.product_name, "pavoli-kids");
  EXPECT_EQ(c->identity.identifier, "com.pavoli.kids");
  EXPECT_EQ(c->identity.version, "0.1.31");
  EXPECT_EQ(c->identity.description, "暖豆儿童客户端");
  EXPECT_EQ(c->window.label, "main");
  EXPECT_EQ(c->window.title, "暖豆");
  EXPECT_EQ(c->window.page, "index.html");
  EXPECT_EQ(std::pair(c->window.width, c->window.height), std::pair(1024, 720));
  EXPECT_EQ(std::pair(c->window.min_width, c->window.min_height), std::pair(420, 640));
  EXPECT_TRUE(c->window.resizable && c->window.decorated && c->window.centred && c->window.visible);
  EXPECT_FALSE(c->window.fullscreen || c->window.maximized || c->window.always_on_top);
  // Compares addresses: the context refers to the caller's table, which must therefore outlive it.
  EXPECT_EQ(&c->assets, &packed_assets());
  EXPECT_EQ(c->local_file_scope.roots.size(), 7u);
  EXPECT_EQ(c->paths.app_cache.filename(), "com.pavoli.kids");
  EXPECT_FALSE(c->update.url.empty());
  EXPECT_EQ(serialise_policy(c->page_policy),
            serialise_policy(c->development ? development_policy(deployment_hosts_from_build())
                                            : page_policy(deployment_hosts_from_build())));
  // The icon: 32x32 RGBA with both transparent corners and an opaque face.
  EXPECT_EQ(c->icon.rgba.size(), 4096u);
  EXPECT_EQ(c->icon.rgba[3], 0);
  // Four bytes a pixel with alpha last: row 16, column 16 gives (16 * 32 + 16) * 4 + 3 = 2115.
  EXPECT_EQ(c->icon.rgba[(16 * 32 + 16) * 4 + 3], 255);
}

TEST(Startup, ContextFailsWithoutAnEntryPage) {
  const AssetEntry only[] = {{"/other.html", "", 0, {}}};
  EXPECT_THROW(build_shell_context(AssetTable(only, {})), std::runtime_error);
}

TEST(Startup, TlsProviderIsInstalledOnceWithTheSystemStore) {
  tls::install_default_provider();
  // The first result is ignored because another test may have installed the provider already. The
  // second call must report false either way.
  EXPECT_FALSE(tls::install_default_provider());
  ASSERT_NE(tls::certificate_database(), nullptr);
  // Every TLS client without a database of its own uses the system store.
  const auto in_use = adopt_gref(g_tls_backend_get_default_database(g_tls_backend_get_default()));
  EXPECT_EQ(in_use.get(), tls::certificate_database());
}
