// The page scheme and the local-file scheme on the web context.
#pragma once

#include <webkit2/webkit2.h>

namespace shell {

struct ShellContext;

// Main thread, before the view is created. Registers both schemes as secure
// and CORS-enabled; requests are answered on worker threads. `context` must
// outlive the web context.
void register_page_schemes(WebKitWebContext* web_context, const ShellContext& context);

} // namespace shell
