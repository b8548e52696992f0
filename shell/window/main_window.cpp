/*
 * Builds the application's GTK window around one WebKit view and ties the lifetime of both to the
 * main loop. A web context is made first, carrying the storage directories and any pinned pairing
 * certificate, and is then passed to the window's constructor, which sets up the view, its
 * permission handler and the window properties. Nothing is loaded or shown until load_and_show.
 * Destruction by the user clears the stored pointers and ends the main loop, and the later close
 * and destructor calls rely on those null pointers.
 */
#include "window/main_window.h"

#include "app/context.h"
#include "assets/schemes.h"
#include "services/pairing_store.h"
#include "services/pairing_tls.h"

#include <stdexcept>
#include <string>

namespace shell {

namespace {

// Display capture is also a user media request, so it is tested before the microphone and camera
// flags are read. Request types not matched here reach the policy as DeviceKind::other.
PermissionAnswer answer_request(WebKitPermissionRequest* request, DevicePolicy policy) {
  if (WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) {
    auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
    if (webkit_user_media_permission_is_for_display_device(media)) return policy(DeviceKind::display_capture);
    return resolve_media_capture(webkit_user_media_permission_is_for_audio_device(media),
                                 webkit_user_media_permission_is_for_video_device(media), policy);
  }
  if (WEBKIT_IS_GEOLOCATION_PERMISSION_REQUEST(request)) return policy(DeviceKind::geolocation);
  if (WEBKIT_IS_NOTIFICATION_PERMISSION_REQUEST(request)) return policy(DeviceKind::notifications);
  if (WEBKIT_IS_POINTER_LOCK_PERMISSION_REQUEST(request)) return policy(DeviceKind::pointer_lock);
  return policy(DeviceKind::other);
}

// TRUE tells WebKit the request has been answered. With no_decision neither allow nor deny is
// called, and FALSE lets WebKit's default handling settle it.
gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer policy) {
  switch (answer_request(request, *static_cast<const DevicePolicy*>(policy))) {
  case PermissionAnswer::allow:
    webkit_permission_request_allow(request);
    return TRUE;
  case PermissionAnswer::deny:
    webkit_permission_request_deny(request);
    return TRUE;
  case PermissionAnswer::no_decision:
    break;
  }
  return FALSE;
}

void apply_settings(WebKitSettings* s, const WebViewSettings& web, const WindowOptions& options) {
  webkit_settings_set_enable_javascript(s, web.javascript);
  webkit_settings_set_enable_webgl(s, web.webgl);
  webkit_settings_set_enable_webaudio(s, web.web_audio);
  webkit_settings_set_enable_page_cache(s, web.page_cache);
  webkit_settings_set_enable_media_stream(s, web.media_stream);
  webkit_settings_set_hardware_acceleration_policy(
      s, web.accelerated_compositing ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_mock_capture_devices(s, options.mock_capture_devices);
}

} // namespace

// Does nothing when the origin cannot be parsed, the PEM is empty or unreadable, or the
// fingerprint differs from the record, so the usual TLS checks stay in force for that host.
void pin_paired_certificate(WebKitWebContext* web_context, const pairing_rules::PairingRecord& record) {
  const auto origin = pairing_rules::parse_origin(record.service_base_url);
  if (!origin || record.certificate_pem.empty()) return;
  GErrorOut error;
  GRef<GTlsCertificate> certificate =
      adopt_gref(g_tls_certificate_new_from_pem(record.certificate_pem.c_str(), -1, error.out()));
  if (!certificate) {
    g_message("[pairing] the paired certificate cannot be read: %s", error.message());
    return;
  }
  // The fingerprint checked at pairing is the one allowed, or none.
  if (pairing_tls::fingerprint_of(certificate.get()) != record.certificate_fingerprint) return;
  // The exception is keyed by certificate and host only. A service paired on port 8443 is
  // therefore accepted with this certificate on that host's other ports too.
  webkit_web_context_allow_tls_certificate_for_host(web_context, certificate.get(), origin->host.c_str());
}

GRef<WebKitWebContext> make_web_context(const ShellContext& context) {
  GRef<WebKitWebsiteDataManager> data = adopt_gref(webkit_website_data_manager_new(
      "base-data-directory", context.paths.app_local_data.c_str(), "base-cache-directory",
      context.paths.app_cache.c_str(), nullptr));
  GRef<WebKitWebContext> web_context = adopt_gref(WEBKIT_WEB_CONTEXT(
      g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(), nullptr)));
  // The web view's media loads from the paired service: its pinned certificate
  // is allowed for its host (now, and after a pairing made in this run).
  if (const auto record = pairing_store::current()) pin_paired_certificate(web_context.get(), *record);
  // The closure borrows the context without taking a reference, so the returned context must stay
  // alive for as long as a pairing can call it.
  pairing_store::set_view_pinner([view_context = web_context.get()](const pairing_rules::PairingRecord& record) {
    pin_paired_certificate(view_context, record);
  });
  return web_context;
}

MainWindow::MainWindow(const ShellContext& context, WebKitWebContext* web_context, WebKitUserContentManager* content,
                       const WindowOptions& options, DevicePolicy policy)
    : context_(context), policy_(policy) {
  const MainWindowConfig& cfg = context.window;
  GRef<WebKitSettings> settings = adopt_gref(webkit_settings_new());
  apply_settings(settings.get(), cfg.web, options);

  // The development server sends no policy of its own: the view applies the
  // development policy to every page it loads.
  std::string dev_policy_text;
  // The page's own inline script hashes join the policy when the asset is found; otherwise an
  // empty span is passed. The text is declared outside this block because its c_str() is read when
  // the view is constructed.
  if (context.development) {
    const AssetEntry* entry = context.assets.find("/" + cfg.page);
    dev_policy_text = response_policy(
        context.page_policy, {{}, {}, context.assets.script_hashes(),
                              entry ? entry->inline_script_hashes : std::span<const std::string_view>{}});
  }
  // Properties such as the web context and the default policy can only be set at construction,
  // hence g_object_new with all of them at once. A null policy adds no default.
  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, "settings", settings.get(),
      "is-controlled-by-automation", options.controlled_by_automation ? TRUE : FALSE,
      "default-content-security-policy", context.development ? dev_policy_text.c_str() : nullptr, nullptr));
  if (!view_) throw std::runtime_error("cannot create the web view");
  // The handler receives the address of the member, not of the constructor's parameter, which is
  // gone once construction ends. Copying is deleted, so that address stays valid.
  g_signal_connect(view_, "permission-request", G_CALLBACK(on_permission_request), &policy_);

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  if (!window_) throw std::runtime_error("cannot create the window");
  gtk_window_set_title(window_, cfg.title.c_str());
  gtk_window_set_default_size(window_, cfg.width, cfg.height);
  GdkGeometry hints{};
  hints.min_width = cfg.min_width;
  hints.min_height = cfg.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(window_, cfg.resizable);
  gtk_window_set_decorated(window_, cfg.decorated);
  gtk_window_set_deletable(window_, cfg.closable);
  gtk_window_set_keep_above(window_, cfg.always_on_top);
  gtk_window_set_skip_taskbar_hint(window_, cfg.skip_taskbar);
  gtk_window_set_accept_focus(window_, cfg.focused);
  if (cfg.centred) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);

  // The pixbuf does not copy the pixels and has no free function, so the context's icon data must
  // outlive it. Rows are packed RGBA: a size of 32 would mean 128 bytes per row.
  GRef<GdkPixbuf> icon = adopt_gref(gdk_pixbuf_new_from_data(const_cast<guint8*>(context.icon.rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
                                                             WindowIcon::size, WindowIcon::size,
                                                             WindowIcon::size * 4, nullptr, nullptr));
  gtk_window_set_icon(window_, icon.get());

  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Destroying the window destroys the view inside it, so both pointers are cleared together.
  destroy_handler_ = g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                                        auto* w = static_cast<MainWindow*>(self);
                                        w->window_ = nullptr;
                                        w->view_ = nullptr;
                                        gtk_main_quit();
                                      }),
                                      this);
  if (options.controlled_by_automation)
    g_signal_connect_swapped(view_, "close", G_CALLBACK(gtk_widget_destroy), window_);
}

MainWindow::~MainWindow() {
  if (window_) {
    // Disconnecting first keeps a teardown from C++ from calling gtk_main_quit, which is meant for
    // a window destroyed while the loop runs.
    g_signal_handler_disconnect(window_, destroy_handler_);
    gtk_widget_destroy(GTK_WIDGET(window_));
  }
}

// Must be called while the window exists, as the pointers are not checked here. Fullscreen and
// maximized are requested before showing, so they apply to the window's first appearance. With
// visible off, the page still loads but the window stays hidden.
void MainWindow::load_and_show() {
  const std::string uri = context_.development ? std::string(schemes::development_url)
                                               : std::string(schemes::page_origin) + "/" + context_.window.page;
  webkit_web_view_load_uri(view_, uri.c_str());
  if (context_.window.fullscreen) gtk_window_fullscreen(window_);
  if (context_.window.maximized) gtk_window_maximize(window_);
  if (context_.window.visible) {
    gtk_widget_show_all(GTK_WIDGET(window_));
    if (context_.window.focused) gtk_window_present(window_);
    gtk_widget_grab_focus(GTK_WIDGET(view_));
  }
}

// GTK delivers the close request later from the main loop, so window_ is still set when this
// returns. After destruction the call does nothing.
void MainWindow::close() {
  if (window_) gtk_window_close(window_);
}

} // namespace shell
