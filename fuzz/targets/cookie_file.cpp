// The HTTP service's cookie file: whatever it holds, reading it gives valid
// cookies (or none), and what is written back reads the same.
#include "fuzz_input.h"
#include "services/cookie_store.h"

using namespace shell::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::int64_t now = 1'800'000'000;
  const std::vector<CookiePtr> cookies = parse_cookies(fuzz::text(data, size), now);
  std::vector<SoupCookie*> raw;
  for (const auto& c : cookies) {
    fuzz::check(soup_cookie_get_domain(c.get()) && *soup_cookie_get_domain(c.get()), "a cookie without a domain");
    raw.push_back(c.get());
  }
  const std::string written = serialize_cookies(raw);
  const std::vector<CookiePtr> again = parse_cookies(written, now);
  fuzz::check(again.size() == cookies.size(), "the written cookie file does not read back the same");
  return 0;
}
