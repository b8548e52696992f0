// Reads a multipart/form-data body part by part from a stream, without
// holding a part in memory: each part's headers are parsed with libsoup and
// its content is handed on in pieces. (libsoup's SoupMultipartInputStream
// reads response bodies of a client message only.)
#pragma once

#include <gio/gio.h>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace fs {

struct FormPart {
  std::string name;
  std::optional<std::string> fileName;
};

class MultipartReader {
public:
  // `boundary` from the Content-Type header; `in` is borrowed.
  MultipartReader(GInputStream* in, std::string boundary);

  // Moves to the next part; nullopt at the end or on malformed input (see failed()).
  std::optional<FormPart> next();
  // Reads the current part's content, giving it to `sink` in pieces (return
  // false from the sink to stop); false on malformed input or a stopped sink.
  bool read(const std::function<bool(std::string_view)>& sink);
  bool failed() const { return failed_; }

private:
  bool fill();          // reads more into buf_; false at the end of the stream
  bool skipContent();   // moves past the rest of the current part
  GInputStream* in_;
  std::string delimiter_;  // "\r\n--" + boundary
  std::string buf_;
  bool inPart_ = false;
  bool done_ = false;
  bool failed_ = false;
  bool started_ = false;
};

// The boundary parameter of a multipart/form-data Content-Type; nullopt otherwise.
std::optional<std::string> formBoundary(const char* contentType);

} // namespace fs
