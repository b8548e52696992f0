// The shell's HTTP service: requests free of the page's origin rules, with a
// persistent cookie jar, streamed back to the page in chunks.
#pragma once

namespace shell::http {

// Blocks until every change of the cookie jar is in its file (bounded, so a
// stuck disk cannot keep the process from ending). Any thread.
void wait_for_cookie_writes();

} // namespace shell::http
