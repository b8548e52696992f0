/*
 * Turns what the page sends into checked values and refuses bad input with RequestError. A request
 * passes through parse_request_description, then scheme_of picks its kind: decode_data_url answers
 * a data: URL directly, while complete_headers finishes the headers of a network request. The
 * remaining functions shape the answer: how much of the body travels with the head, how a chunk is
 * marked, and in which order numbered reads run. Only ReadQueue holds state, and its mutex guards
 * all of it.
 */
#include "services/http_rules.h"

#include <algorithm>
#include <glib.h>

namespace shell::http {

namespace {

// The sizes are compared first, and the length bounds the comparison because a view need not end
// in NUL. The GLib call ignores the locale.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool has_header(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return equals_ignoring_case(h.first, name); });
}

void remove_header(HeaderList& headers, std::string_view name) {
  std::erase_if(headers, [&](const auto& h) { return equals_ignoring_case(h.first, name); });
}

std::optional<std::int64_t> optional_integer(const nlohmann::json& config, const char* name) {
  auto it = config.find(name);
  if (it == config.end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::int64_t>();
  // JSON numbers may arrive as floats: 3.0 is taken as 3, 2.5 is refused. The bound lies below
  // 2^53, where a double still holds every integer exactly, and it is tested before the cast
  // because casting an out-of-range double is undefined.
  if (it->is_number_float()) {
    const double d = it->get<double>();
    if (d >= 0 && d < 9.0e15 && d == static_cast<double>(static_cast<std::int64_t>(d)))
      return static_cast<std::int64_t>(d);
  }
  throw RequestError(std::string("invalid ") + name + ": expected a non-negative integer");
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must exist: "%41" becomes 4 * 16 + 1 = 65, "A", while "100%" or "%zz" is copied
    // through unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_ascii_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_ascii_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_ascii_whitespace(s.back())) s.remove_suffix(1);
  return s;
}

// The fetch standard's forgiving base64 decode.
std::optional<std::string> forgiving_base64(std::string_view in) {
  std::string text;
  for (char c : in)
    if (!is_ascii_whitespace(c)) text.push_back(c);
  // Padding is dropped only when it completes a group of four: "YQ==" becomes "YQ", but "YQ="
  // keeps its "=" and fails in the loop below.
  if (text.size() % 4 == 0 && !text.empty()) {
    if (text.back() == '=') text.pop_back();
    if (text.back() == '=') text.pop_back();
  }
  // A single left-over character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Each character adds 6 bits, and a byte is taken off the top once 8 are there. For "YQ", 24
    // and 16 give 1552 in 12 bits; shifted right by 4 that is 97, "a". The 4 bits left at the end
    // are discarded.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

} // namespace

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  static constexpr std::string_view specials = "!#$%&'*+-.^_`|~";
  return std::all_of(text.begin(), text.end(), [](char c) {
    return g_ascii_isalnum(c) || specials.find(c) != std::string_view::npos;
  });
}

bool is_valid_header_value(std::string_view text) {
  return std::none_of(text.begin(), text.end(), [](char c) {
    // Unsigned, so that bytes from 0x80 up are not taken for negative numbers and refused as
    // control characters.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

RequestDescription parse_request_description(const nlohmann::json& config) {
  if (!config.is_object()) throw RequestError("invalid clientConfig: expected an object");
  RequestDescription d;

  auto method = config.find("method");
  if (method == config.end() || !method->is_string()) throw RequestError("invalid method: expected a string");
  d.method = method->get<std::string>();
  if (!is_token(d.method)) throw RequestError("invalid method: " + d.method);

  auto url = config.find("url");
  if (url == config.end() || !url->is_string()) throw RequestError("invalid url: expected a string");
  // Only the type is checked here; the scheme and the URL's syntax are left to the caller.
  d.url = url->get<std::string>();

  if (auto headers = config.find("headers"); headers != config.end() && !headers->is_null()) {
    if (!headers->is_array()) throw RequestError("invalid headers: expected a list of [name, value] pairs");
    for (const auto& pair : *headers) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        throw RequestError("invalid headers: expected a list of [name, value] pairs");
      std::string name = pair[0].get<std::string>();
      std::string value = pair[1].get<std::string>();
      if (!is_token(name)) throw RequestError("invalid header name: " + name);
      if (!is_valid_header_value(value)) throw RequestError("invalid value for header " + name);
      // Repeated names are kept, in the page's order.
      d.headers.emplace_back(std::move(name), std::move(value));
    }
  }

  if (auto data = config.find("data"); data != config.end() && !data->is_null()) {
    if (!data->is_array()) throw RequestError("invalid data: expected a list of byte values");
    std::string bytes;
    bytes.reserve(data->size());
    for (const auto& b : *data) {
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        throw RequestError("invalid data: expected a list of byte values");
      bytes.push_back(static_cast<char>(b.get<std::int64_t>()));
    }
    // An empty list gives an empty body, which is different from no body: complete_headers then
    // adds no Content-Length.
    d.data = std::move(bytes);
  }

  d.max_redirections = optional_integer(config, "maxRedirections");
  d.connect_timeout_ms = optional_integer(config, "connectTimeout");
  return d;
}

HeaderList complete_headers(std::string_view method, HeaderList headers, bool has_body, std::string_view user_agent,
                            std::string_view page_origin) {
  // A Content-Length the page set itself is left alone, whatever its value.
  if (!has_body && (equals_ignoring_case(method, "POST") || equals_ignoring_case(method, "PUT")) &&
      !has_header(headers, "Content-Length"))
    headers.emplace_back("Content-Length", "0");
  // Replaces the page's own Accept-Encoding, since a slice of a compressed body could not be
  // decoded by itself.
  if (has_header(headers, "Range")) {
    remove_header(headers, "Accept-Encoding");
    headers.emplace_back("Accept-Encoding", "identity");
  }
  if (!has_header(headers, "User-Agent")) headers.emplace_back("User-Agent", std::string(user_agent));
  remove_header(headers, "Origin");
  headers.emplace_back("Origin", std::string(page_origin));
  return headers;
}

std::string service_user_agent(std::string_view version) { return "pavoli-kids-http/" + std::string(version); }

DataUrl decode_data_url(std::string_view url) {
  if (scheme_of(url) != "data") throw RequestError("not a data: URL");
  // Skips "data:"; the scheme check has established that the colon is at index 4.
  std::string_view rest = url.substr(5);
  if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // The first comma ends the media type; later ones belong to the payload.
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) throw RequestError("malformed data: URL (no comma)");
  std::string_view media = trim(rest.substr(0, comma));
  const std::string_view payload = rest.substr(comma + 1);

  bool base64 = false;
  // Only the last parameter can mark base64. "text/html;base64" leaves "text/html", while in
  // "text/html;base64;charset=utf-8" the word is an ordinary parameter and the payload is not
  // base64-decoded.
  if (auto semi = media.rfind(';'); semi != std::string_view::npos) {
    std::string_view last = trim(media.substr(semi + 1));
    if (equals_ignoring_case(last, "base64")) {
      base64 = true;
      media = trim(media.substr(0, semi));
    }
  }
  DataUrl out;
  const std::string decoded_media = percent_decode(media);
  if (decoded_media.empty()) out.media_type = "text/plain;charset=US-ASCII";
  else if (decoded_media.front() == ';') out.media_type = "text/plain" + decoded_media;
  else out.media_type = decoded_media;
  // Percent-decoding comes before base64, so that padding written as "%3D" is seen as "=".
  std::string body = percent_decode(payload);
  if (base64) {
    auto bytes = forgiving_base64(body);
    if (!bytes) throw RequestError("malformed data: URL (invalid base64)");
    body = std::move(*bytes);
  }
  out.body = std::move(body);
  return out;
}

std::string scope_refusal(std::string_view url) {
  return "url not allowed on the configured scope: " + std::string(url);
}

std::string scheme_of(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme(url.substr(0, colon));
  if (!g_ascii_isalpha(scheme[0])) return {};
  for (char& c : scheme) {
    if (!g_ascii_isalnum(c) && c != '+' && c != '-' && c != '.') return {};
    c = g_ascii_tolower(c);
  }
  return scheme;
}

std::size_t inline_body_limit(std::optional<std::int64_t> asked) {
  if (!asked || *asked <= 0) return 0;
  // The minimum is taken while both are signed 64-bit, before narrowing to size_t: 100000 gives
  // 65536.
  return static_cast<std::size_t>(std::min<std::int64_t>(*asked, static_cast<std::int64_t>(max_inline_body)));
}

bool reads_body_with_head(std::optional<std::int64_t> content_length, std::size_t limit) {
  // A limit of 0 turns this off even for an empty body. The sign is tested before the unsigned
  // comparison, where a negative length would look huge.
  return limit > 0 && content_length && *content_length >= 0 && static_cast<std::uint64_t>(*content_length) <= limit;
}

std::string body_chunk(std::string chunk, bool last) {
  // The flag is present on every chunk, so the receiver can always strip the last byte: 1 ends the
  // body, 0 means more may follow.
  chunk.push_back(last ? '\x01' : '\x00');
  return chunk;
}

ReadTurn read_turn(std::uint64_t next, std::optional<std::uint64_t> seq) {
  if (!seq || *seq == next) return ReadTurn::go;
  // The first test also keeps the unsigned subtraction from wrapping. With next at 3, 2 is
  // refused, 4 to 19 wait, and 20 is refused.
  if (*seq < next || *seq - next > max_reads_ahead) return ReadTurn::refuse;
  return ReadTurn::wait;
}

ReadQueue::Turn ReadQueue::wait_for_turn(std::optional<std::uint64_t> seq) {
  std::unique_lock lock(mutex_);
  // Everything is decided afresh after each wake-up, since the queue may have closed or next_
  // moved on. A read without a number can take the number a waiting read holds, and that read is
  // then refused.
  for (;;) {
    if (closed_) throw RequestError("the response body was released");
    const ReadTurn turn = read_turn(next_, seq);
    if (turn == ReadTurn::refuse) throw RequestError("read number " + std::to_string(*seq) + " is out of order");
    if (turn == ReadTurn::go && !busy_) break;
    changed_.wait(lock);
  }
  busy_ = true;
  // The number advances when the read starts, not when it ends; busy_ holds the following read
  // back until the returned Turn is destroyed.
  ++next_;
  return Turn(*this);
}

void ReadQueue::end_turn() {
  {
    std::lock_guard lock(mutex_);
    busy_ = false;
  }
  // Wakes all waiters, because each waits for its own number and a single wake-up could reach one
  // whose turn has not come.
  changed_.notify_all();
}

void ReadQueue::close() {
  {
    std::lock_guard lock(mutex_);
    // Never reset, so the queue stays closed. A read that already has its turn is not interrupted
    // here; it still ends through end_turn.
    closed_ = true;
  }
  changed_.notify_all();
}

} // namespace shell::http
