// The command bridge between the page and the host services.
#pragma once

#include <cstddef>
#include <string>
#include <webkit2/webkit2.h>

namespace shell {
struct ShellContext;
}

namespace shell::bridge {

// Main thread, once, before the main view is created: registers the bridge
// scheme on the web context and the bridge's initialization script and
// reply-capable message handler on the content manager.
void install(WebKitWebContext* web_context, WebKitUserContentManager* content_manager,
             const ShellContext& context);

// Main thread, once the view exists. Resource handles belong to this view and
// are released when it goes away. `window_label` is the window's label ("main").
void attach_view(WebKitWebView* view, const std::string& window_label);

// Main thread: how many resource handles the view holds.
std::size_t resource_count(WebKitWebView* view);

} // namespace shell::bridge
