// The HTTP service's rules, as pure functions: the request description the
// page sends, header validation, header completion and data: URLs.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace shell::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Thrown for a request the service refuses; what() is the page's error text.
class RequestError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The `clientConfig` argument of http.fetch.
struct RequestDescription {
  std::string method;
  std::string url;
  HeaderList headers;
  std::optional<std::string> data;  // the body's bytes; nothing = no body
  std::optional<std::int64_t> max_redirections;
  std::optional<std::int64_t> connect_timeout_ms;
};

// Checks every field's type and every method, header name and header value.
RequestDescription parse_request_description(const nlohmann::json& config);

// An RFC 9110 token (methods and header names).
bool is_token(std::string_view text);
// No control characters other than horizontal tab (so no CR, LF or NUL).
bool is_valid_header_value(std::string_view text);

// Adds what the service adds before sending:
//  - "Content-Length: 0" on a POST or PUT without a body;
//  - "Accept-Encoding: identity" when a Range header is present;
//  - the service's User-Agent when the page set none;
//  - "Origin" set to the page's origin (replacing any the page set).
HeaderList complete_headers(std::string_view method, HeaderList headers, bool has_body, std::string_view user_agent,
                            std::string_view page_origin);

// The User-Agent the service sends when the page set none.
std::string service_user_agent(std::string_view version);

struct DataUrl {
  std::string media_type;  // what the Content-Type header says
  std::string body;
};

// Decodes a data: URL (RFC 2397, with the fetch standard's forgiving base64).
// Throws RequestError for a malformed one.
DataUrl decode_data_url(std::string_view url);

// The scope refusal's text.
std::string scope_refusal(std::string_view url);

// The URL's scheme in lower case ("" when it has none).
std::string scheme_of(std::string_view url);

// The body of an http.readBody answer: the chunk followed by the flag byte.
std::string body_chunk(std::string chunk, bool last);

} // namespace shell::http
