/*
 * Brings the shell up in a fixed order and turns start-up failures into one line on standard error
 * and a status. The free run() sets up TLS, fills an AppBuilder with services, and builds the
 * ShellContext on a thread with a larger stack, waiting for it to finish. AppBuilder::run then
 * calls the start-up hooks, wires the web context, the content manager and the bridge, and only
 * then creates the window and loads the page. Handlers and page scripts are in place before that
 * load, so none of them misses its beginning.
 */
#include "app/application.h"

#include "app/context.h"
#include "app/glib_ptr.h"
#include "app/identity.h"
#include "app/release_settings.h"
#include "app/tls.h"
#include "assets/page_scheme.h"
#include "bridge/bridge.h"
#include "window/main_window.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <pthread.h>
#include <stdexcept>
#include <system_error>

namespace shell {

namespace {

constexpr std::size_t context_stack_bytes = 8 * 1024 * 1024;

void* thread_entry(void* arg) {
  // The slot is a pair on the waiting caller's stack: the work to call, and room for the exception
  // it may throw.
  auto* slot = static_cast<std::pair<const std::function<void()>*, std::exception_ptr>*>(arg);
  try {
    (*slot->first)();
  } catch (...) {
    // An exception leaving a thread's entry function would end the process, so it is stored here
    // and rethrown by run_on_thread.
    slot->second = std::current_exception();
  }
  return nullptr;
}

void add_page_scripts(WebKitUserContentManager* content, const ServiceRegistry& services) {
  for (const HostService& s : services.services()) {
    if (s.page_script.empty()) continue;
    // The manager takes its own reference to the script, so the one held here is dropped at the
    // end of each round.
    const std::unique_ptr<WebKitUserScript, decltype(&webkit_user_script_unref)> script{
        webkit_user_script_new(s.page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr),
        webkit_user_script_unref};
    webkit_user_content_manager_add_script(content, script.get());
  }
}

// The test variant's automation: WebKitWebDriver drives the main view.
WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer view) {
  return static_cast<WebKitWebView*>(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  const std::unique_ptr<WebKitApplicationInfo, decltype(&webkit_application_info_unref)> info{
      webkit_application_info_new(), webkit_application_info_unref};
  webkit_application_info_set_name(info.get(), identity::product_name);
  // The zeros stay for parts that sscanf cannot read: "1.2" gives 1, 2 and 0.
  unsigned major = 0, minor = 0, micro = 0;
  std::sscanf(release::settings().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info.get(), major, minor, micro);
  webkit_automation_session_set_application_info(session, info.get());
  // The driver's request for a view is answered with the existing main view, passed along as the
  // user data, instead of a new one.
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), view);
}

} // namespace

std::string one_line(std::string text) {
  // The cast matters where char is signed: bytes from 0x80 up would be negative, count as below
  // 0x20 and turn UTF-8 text into spaces.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  return text;
}

void run_on_thread(std::size_t stack_bytes, const std::function<void()>& work) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) throw ThreadStartError(rc, std::generic_category());
  std::pair<const std::function<void()>*, std::exception_ptr> slot{&work, nullptr};
  pthread_t thread;
  // pthread calls return their error code and do not set errno, so rc is carried along; a refused
  // stack size skips the creation and is reported the same way.
  int rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc == 0) rc = pthread_create(&thread, &attr, thread_entry, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw ThreadStartError(rc, std::generic_category());
  // The thread uses slot and work, which belong to the caller, so this function must not return
  // before the join. The join also makes the stored exception visible here.
  pthread_join(thread, nullptr);
  if (slot.second) std::rethrow_exception(slot.second);
}

void run_startup_hooks(const ServiceRegistry& services, const ShellContext& context) {
  for (const HostService& s : services.services()) {
    if (!s.startup) continue;
    try {
      s.startup(context);
    } catch (const std::exception& e) {
      // The original exception type is lost here; callers get a runtime_error with the service's
      // name in front of the message.
      throw std::runtime_error("the " + s.name + " service failed to start: " + e.what());
    }
  }
}

int AppBuilder::run(const ShellContext& context, const RunOptions& options) const {
  // Unlike gtk_init, the check variant returns false without a display, so the failure can take
  // the normal error path.
  if (!gtk_init_check(nullptr, nullptr)) throw std::runtime_error("cannot open the display");
  run_startup_hooks(services_, context);

  GRef<WebKitWebContext> web_context = make_web_context(context);
  GRef<WebKitUserContentManager> content = adopt_gref(webkit_user_content_manager_new());
  register_page_schemes(web_context.get(), context);
  bridge::install(web_context.get(), content.get(), context);
  add_page_scripts(content.get(), services_);

  // Declared after web_context and content, so it is destroyed before they are released.
  MainWindow window(context, web_context.get(), content.get(),
                    {options.automation, options.mock_capture_devices}, policy_);
  bridge::attach_view(window.view(), context.window.label);

  if (options.automation) {
    webkit_web_context_set_automation_allowed(web_context.get(), TRUE);
    g_signal_connect(web_context.get(), "automation-started", G_CALLBACK(on_automation_started), window.view());
  }
  if (options.close_when_loaded) {
    // Connected before load_and_show, so that even a quick load cannot finish unnoticed.
    g_signal_connect(window.view(), "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer w) {
                       if (event == WEBKIT_LOAD_FINISHED) static_cast<MainWindow*>(w)->close();
                     }),
                     &window);
  }

  window.load_and_show();
  gtk_main();
  return exit_ok;
}

int run(const AssetTable& assets, const RunOptions& options) {
  // 1. One process-wide TLS provider (GLib's default backend, system CA store).
  tls::install_default_provider();

  // 2-4. The builder, the device-permission policy and the host services, in order.
  AppBuilder builder;
  // The order of these calls counts: start-up hooks run and page scripts are added in the order of
  // registration.
  builder.device_policy(device_permission_policy)
      .service(http_service())
      .service(update_service())
      .service(process_service())
      .service(opener_service())
      .service(speech_service())
      .service(pairing_service());

  // 5. The context, built on a thread with an 8 MiB stack.
  std::unique_ptr<ShellContext> context;
  try {
    // The lambda fills context from the other thread; reading it afterwards needs no lock, because
    // run_on_thread has joined that thread by then.
    run_on_thread(context_stack_bytes, [&] { context = build_shell_context(assets); });
  } catch (const ThreadStartError& e) {
    std::cerr << one_line(std::string("unable to create thread with 8MiB stack: ") + e.code().message()) << '\n';
    return exit_startup_failed;
  } catch (const std::exception& e) {
    std::cerr << one_line(std::string("creating the application context failed: ") + e.what()) << '\n';
    return exit_startup_failed;
  }

  // 6. Start-up hooks, the window, the GTK loop.
  try {
    return builder.run(*context, options);
  } catch (const std::exception& e) {
    std::cerr << one_line(std::string("running the application failed: ") + e.what()) << '\n';
    return exit_startup_failed;
  }
}

} // namespace shell
