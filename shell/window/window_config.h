// The settings of the one main window and its web view.
#pragma once

#include <string>

namespace shell {

struct WebViewSettings {
  bool javascript = true;
  bool webgl = true;
  bool web_audio = true;
  bool page_cache = true;
  bool media_stream = true;
  // Accelerated compositing. Off: on machines without hardware GL (software
  // rendering through llvmpipe) the compositor repaints the animated login
  // mascot at under one frame per second, while the non-composited path keeps
  // 30-60 fps, starts faster and needs less memory; WebGL still works.
  bool accelerated_compositing = false;
};

struct MainWindowConfig {
  std::string label = "main";
  std::string page = "index.html";  // entry of the asset table
  std::string title = "暖豆";
  int width = 1024;  // inner size, logical pixels
  int height = 720;
  int min_width = 420;
  int min_height = 640;
  bool centred = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorated = true;
  bool fullscreen = false;
  bool maximized = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  bool focused = true;
  WebViewSettings web;
};

} // namespace shell
