// The HTTP service's request description (clientConfig) and header rules.
#include "fuzz_input.h"
#include "services/http_rules.h"

using namespace shell::http;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto f = fuzz::fields(data, size, 2);
  // With exceptions turned off, malformed JSON gives a discarded value instead of a throw, and
  // that value goes on to parse_request_description like any other config.
  const nlohmann::json config = nlohmann::json::parse(f[0], nullptr, false);
  try {
    RequestDescription d = parse_request_description(config);
    for (const auto& [name, value] : d.headers) {
      fuzz::check(is_token(name), "a header name that is no token was accepted");
      fuzz::check(is_valid_header_value(value), "a header value with control characters was accepted");
    }
    fuzz::check(is_token(d.method), "a method that is no token was accepted");
    // Completion starts from headers that have just passed the checks above, so an invalid header
    // in its result must come from completion itself.
    const HeaderList done = complete_headers(d.method, d.headers, d.data.has_value(), service_user_agent("0.1.31"),
                                             "pavoli://localhost");
    for (const auto& [name, value] : done)
      fuzz::check(is_token(name) && is_valid_header_value(value), "completion made an invalid header");
    (void)scheme_of(d.url);
  } catch (const RequestError&) {
  }
  // The second field is tested apart from the JSON, so raw bytes reach the header rules even when
  // the config is refused.
  const std::string_view raw = f[1];
  if (is_valid_header_value(raw))
    fuzz::check(raw.find_first_of("\r\n") == std::string_view::npos && raw.find('\0') == std::string_view::npos,
                "CR, LF or NUL in a valid header value");
  (void)is_token(raw);
  return 0;
}
