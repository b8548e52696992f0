/*
 * Splits a form body into parts with one buffer that grows at the end and is trimmed from the
 * front as the delimiter is searched for. next() consumes a delimiter and a header block, then
 * read() hands out content up to the following delimiter. Content left unread is skipped by the
 * following next(). Malformed or truncated input sets a flag after which next() yields nothing
 * more.
 */
#include "http/multipart_stream.h"

#include "app/glib_extra.h"

#include <cstring>

namespace fs {

namespace {
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
} // namespace

std::optional<std::string> formBoundary(const char* contentType) {
  if (!contentType) return std::nullopt;
  GUniquePtr<SoupMessageHeaders> headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_MULTIPART));
  soup_message_headers_replace(headers.get(), "Content-Type", contentType);
  GHashTable* rawParams = nullptr;
  const char* type = soup_message_headers_get_content_type(headers.get(), &rawParams);
  GUniquePtr<GHashTable> params(rawParams);
  if (!type || g_ascii_strcasecmp(type, "multipart/form-data") != 0 || !params) return std::nullopt;
  auto* boundary = static_cast<const char*>(g_hash_table_lookup(params.get(), "boundary"));
  // An empty boundary would leave a delimiter of CRLF and two dashes, which ordinary content can
  // contain.
  if (!boundary || !*boundary || std::strlen(boundary) > 200) return std::nullopt;
  return std::string(boundary);
}

MultipartReader::MultipartReader(GInputStream* in, std::string boundary)
    : in_(in), delimiter_("\r\n--" + std::move(boundary)) {}

bool MultipartReader::fill() {
  std::size_t old = buf_.size();
  buf_.resize(old + kChunk);
  // A read error gives -1 and is treated like the end of the stream, so callers see false for
  // both.
  gssize n = g_input_stream_read(in_, buf_.data() + old, kChunk, nullptr, nullptr);
  buf_.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
  return n > 0;
}

bool MultipartReader::read(const std::function<bool(std::string_view)>& sink) {
  if (!inPart_) return false;
  for (;;) {
    auto at = buf_.find(delimiter_);
    if (at != std::string::npos) {
      // An empty piece is not given to the sink. The delimiter is consumed even if the sink stops
      // here, so next() can still go on.
      bool ok = at == 0 || sink(std::string_view(buf_).substr(0, at));
      buf_.erase(0, at + delimiter_.size());
      inPart_ = false;
      return ok;
    }
    // Everything but a possible start of the delimiter can go.
    if (buf_.size() >= delimiter_.size()) {
      // The tail may be the start of a delimiter cut by the read. With a 10-byte delimiter and 100
      // bytes buffered, 91 go out and 9 stay.
      std::size_t keep = delimiter_.size() - 1;
      std::size_t give = buf_.size() - keep;
      if (!sink(std::string_view(buf_).substr(0, give))) return false;
      buf_.erase(0, give);
    }
    if (!fill()) {
      failed_ = true;  // the body ended inside a part
      inPart_ = false;
      return false;
    }
  }
}

bool MultipartReader::skipContent() {
  return read([](std::string_view) { return true; });
}

std::optional<FormPart> MultipartReader::next() {
  if (done_ || failed_) return std::nullopt;
  if (inPart_ && !skipContent()) return std::nullopt;
  if (!started_) {
    // The first delimiter has no CRLF before it.
    started_ = true;
    // Adding it lets the same delimiter string match here. Text in front of the first boundary
    // counts as malformed.
    buf_.insert(0, "\r\n");
    while (buf_.size() < delimiter_.size() && fill()) {
    }
    if (buf_.compare(0, delimiter_.size(), delimiter_) != 0) {
      failed_ = true;
      return std::nullopt;
    }
    buf_.erase(0, delimiter_.size());
  }
  // After a delimiter: "--" ends the body, CRLF starts a part.
  while (buf_.size() < 2 && fill()) {
  }
  if (buf_.compare(0, 2, "--") == 0) {
    done_ = true;
    return std::nullopt;
  }
  if (buf_.compare(0, 2, "\r\n") != 0) {
    failed_ = true;
    return std::nullopt;
  }
  buf_.erase(0, 2);
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    // Ends the wait for a header block that goes on without a blank line.
    if (buf_.size() > kHeaderLimit || !fill()) {
      failed_ = true;
      return std::nullopt;
    }
  }
  // The blank line may turn up beyond the limit in one large read, so its position is checked as
  // well.
  if (end > kHeaderLimit) {
    failed_ = true;
    return std::nullopt;
  }
  GUniquePtr<SoupMessageHeaders> headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_MULTIPART));
  // soup_headers_parse() skips a first (request or status) line.
  std::string block = "part\r\n" + buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  char* disposition = nullptr;
  GHashTable* rawParams = nullptr;
  if (!soup_headers_parse(block.c_str(), static_cast<int>(block.size()), headers.get()) ||
      !soup_message_headers_get_content_disposition(headers.get(), &disposition, &rawParams)) {
    failed_ = true;
    return std::nullopt;
  }
  // libsoup hands over both results, and these owners free them on return.
  GCharPtr dispositionOwned(disposition);
  GUniquePtr<GHashTable> params(rawParams);
  FormPart part;
  if (auto* name = static_cast<const char*>(g_hash_table_lookup(params.get(), "name"))) part.name = name;
  if (auto* file = static_cast<const char*>(g_hash_table_lookup(params.get(), "filename"))) part.fileName = file;
  inPart_ = true;
  return part;
}

} // namespace fs
