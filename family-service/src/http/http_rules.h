// Pure HTTP rules of the family service: byte ranges, media types, safe
// paths, the snapshot upload form, allowed origins, the listen address and
// the update feed route.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fs {

// ---- Range requests (single byte range; "bytes" unit only)
struct ByteRange {
  enum class Kind {
    Whole,          // no usable Range header: send everything with 200
    Partial,        // send [first, last] with 206
    Unsatisfiable,  // answer 416
  } kind = Kind::Whole;
  std::int64_t first = 0;
  std::int64_t last = 0;  // inclusive
};

// header may be null. A header with another unit, or with several ranges, is
// ignored (the whole file is sent); a malformed "bytes=" specifier or one that
// lies beyond the end of the file is unsatisfiable.
ByteRange parseByteRange(const char* header, std::int64_t size);

// ---- Media types of the files the service hands out; nullopt = not served.
std::optional<std::string> contentTypeForPath(std::string_view path);

// A relative path made only of plain names ([A-Za-z0-9][A-Za-z0-9._-]*)
// separated by "/", at most 8 levels and 255 bytes. Returns it unchanged, or
// nullopt for anything else ("..", ".", empty segments, a leading "/", "\\",
// control or non-ASCII characters).
std::optional<std::string> safeRelativePath(std::string_view path);

// True when `path` is `folder` or lies below it; both are absolute paths with
// every link already resolved (what the kernel says an open file is), so a
// path that only shares a prefix ("/data/media2" for "/data/media") is outside.
bool isInsideFolder(std::string_view folder, std::string_view path);

// Percent-decodes one path segment; nullopt when the escape is broken, the
// result holds "/" or NUL, or is not UTF-8.
std::optional<std::string> decodePathSegment(std::string_view segment);

// ---- Object storage stand-in
// The file name under which an uploaded object is stored: derived from the
// key, never the key itself.
std::string storedObjectName(std::string_view key);

bool looksLikeJpeg(std::string_view data);

// A temporary file that an interrupted upload left in the uploads folder: the
// stored name followed by "." and six letters or digits (the atomic write's
// scratch file, "<hex>.jpg.Ab12Cd").
bool isLeftoverUploadTemp(std::string_view name);

// A record id in a path or form field: 1 to 15 decimal digits, above 0.
std::optional<std::int64_t> parseRecordId(std::string_view raw);

struct UploadForm {
  std::string token;
  std::string key;
  std::string file;      // the file's bytes
  std::string fileName;  // as sent ("guard.jpg")
};
struct UploadFormResult {
  std::optional<UploadForm> form;
  std::string error;
};
// Parses a multipart/form-data body with exactly the parts "token", "key"
// and "file" (any order; each once; other parts refused). A std::string, not a
// view: libsoup's multipart reader searches the part headers as C text, so the
// body must be followed by a NUL byte, which std::string guarantees.
UploadFormResult parseUploadForm(const char* contentType, const std::string& body);

// ---- CORS: the page's origins (its own scheme, the development server and
// loopback http origins used when the page runs in a plain browser).
bool isAllowedOrigin(std::string_view origin);

// ---- Forms of the parents' pages
// True when a browser's request comes from a page of the service itself: its "Origin",
// or without one its "Referer", names the host the request was sent to ("Host"). A
// request with neither (not a browser's form) passes; "null" does not.
bool isSameOriginRequest(const char* origin, const char* referer, const char* host);
// The form token of a parents' session (their password as the browser sends it) for a
// half-day period; any instance with the same secret derives the same token.
std::string formToken(std::string_view credential, std::int64_t period, std::string_view secret);
inline constexpr std::int64_t kFormTokenPeriodMs = 12LL * 3600 * 1000;
// A token is good for the period it was made in and the next.
bool isFormTokenValid(std::string_view given, std::string_view credential, std::int64_t nowMs, std::string_view secret);

// ---- "--listen HOST:PORT"
struct ListenAddress {
  std::string host;
  int port = 0;
};
std::optional<ListenAddress> parseListenAddress(std::string_view text);

// ---- Update feed route, taken from the feed URL template in the settings,
// e.g. "http://h/api/update/{{target}}/{{arch}}/{{current_version}}" or
// "https://h/api/shell/updates?target={{target}}&arch={{arch}}&version={{current_version}}".
struct FeedQuery {
  std::string target;
  std::string arch;
  std::string version;
};
class FeedRoute {
public:
  static std::optional<FeedRoute> fromTemplate(std::string_view url);
  // query: decoded query parameters of the request.
  std::optional<FeedQuery> match(std::string_view path, const std::map<std::string, std::string>& query) const;
  const std::string& prefix() const { return prefix_; }

private:
  std::string prefix_;                              // literal path before the first placeholder
  std::vector<std::string> segments_;               // path segments, "{{name}}" for placeholders
  std::map<std::string, std::string> queryNames_;   // query key -> placeholder name
};

} // namespace fs
