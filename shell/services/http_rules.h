// The HTTP service's rules, as pure functions: the request description the
// page sends, header validation, header completion and data: URLs.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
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

// The most body bytes http.send carries with the head (its `inlineBody`).
constexpr std::size_t max_inline_body = 64 * 1024;

// How many body bytes http.send may carry with the head for the page's
// `inlineBody` (none, not a number above 0: nothing; capped at max_inline_body).
std::size_t inline_body_limit(std::optional<std::int64_t> asked);

// Whether http.send reads the body before it answers: only a body whose
// declared length fits the limit, so that a streamed answer (no length, or a
// long one) still comes back as soon as its head is there.
bool reads_body_with_head(std::optional<std::int64_t> content_length, std::size_t limit);

// ---- Reads of one response body -------------------------------------------

// The page may keep several http.readBody calls of one body in flight, each
// numbered (`seq` 0, 1, 2, ...); worker threads can pick them up in any order.
// Whether a read numbered `seq` may go now, must wait for the reads before it,
// or is refused (a number already served, or too far ahead). A read without a
// number takes the next one.
enum class ReadTurn { go, wait, refuse };
constexpr std::uint64_t max_reads_ahead = 16;
ReadTurn read_turn(std::uint64_t next, std::optional<std::uint64_t> seq);

// Lets the reads of one body through one at a time, in their numbered order.
// Thread-safe.
class ReadQueue {
public:
  // Held while a read runs; ending it lets the next read go.
  class Turn {
  public:
    explicit Turn(ReadQueue& queue) : queue_(&queue) {}
    Turn(Turn&& other) noexcept : queue_(std::exchange(other.queue_, nullptr)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    ~Turn() {
      if (queue_) queue_->end_turn();
    }

  private:
    ReadQueue* queue_;
  };

  // Waits for the read's turn. Throws RequestError when the number is refused
  // or the queue is (or gets) closed while waiting.
  Turn wait_for_turn(std::optional<std::uint64_t> seq);

  // Wakes every waiting read and refuses every later one. Any thread, any number of times.
  void close();

private:
  void end_turn();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t next_ = 0;
  bool busy_ = false;
  bool closed_ = false;
};

} // namespace shell::http
