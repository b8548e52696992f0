// The one window and its web view.
#pragma once

#include "app/device_permissions.h"
#include "app/glib_ptr.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace shell {

struct ShellContext;

struct WindowOptions {
  bool controlled_by_automation = false;  // test variant only
  bool mock_capture_devices = false;      // test variant only
};

// The web context with the per-user storage directories of the context's paths.
GRef<WebKitWebContext> make_web_context(const ShellContext& context);

class MainWindow {
public:
  // Main thread. Creates the window and the view from the context's
  // MainWindowConfig; the view answers permission requests with `policy`.
  MainWindow(const ShellContext& context, WebKitWebContext* web_context, WebKitUserContentManager* content,
             const WindowOptions& options, DevicePolicy policy);
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;
  ~MainWindow();

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // Loads the entry page (or the development server) and shows the window.
  void load_and_show();

  // Destroys the window as the user closing it would.
  void close();

private:
  const ShellContext& context_;
  DevicePolicy policy_;
  GtkWindow* window_ = nullptr;  // owned by GTK's toplevel list until destroyed
  WebKitWebView* view_ = nullptr;
  gulong destroy_handler_ = 0;
};

} // namespace shell
