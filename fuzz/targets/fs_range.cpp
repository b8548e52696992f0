// The family service's Range header and request paths.
#include "fuzz_input.h"
#include "http/http_rules.h"

#include <cstring>

using namespace fs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Field 0: the Range header ("-" for none). Field 1: the file size. Field 2: a request path.
  const auto f = fuzz::fields(data, size, 3);
  const std::string header(f[0]);
  std::int64_t fileSize = 0;
  for (char c : f[1].substr(0, 12))
    if (c >= '0' && c <= '9') fileSize = fileSize * 10 + (c - '0');
  const ByteRange r = parseByteRange(header == "-" ? nullptr : header.c_str(), fileSize);
  if (r.kind == ByteRange::Kind::Partial)
    fuzz::check(r.first >= 0 && r.first <= r.last && r.last < fileSize, "a partial range outside the file");
  if (header == "-") fuzz::check(r.kind == ByteRange::Kind::Whole, "no header but not the whole file");

  if (auto safe = safeRelativePath(f[2])) {
    fuzz::check(*safe == f[2], "a safe path was changed");
    fuzz::check(safe->front() != '.' && safe->find("/.") == std::string::npos, "a dot segment");
    fuzz::check(safe->front() != '/' && safe->find("//") == std::string::npos, "an absolute path or empty segment");
  }
  // As the service does: split at "/", then decode each segment.
  for (std::string_view rest = f[2];;) {
    const auto slash = rest.find('/');
    if (auto segment = decodePathSegment(rest.substr(0, slash)))
      fuzz::check(segment->find('/') == std::string::npos && segment->find('\0') == std::string::npos,
                  "a decoded segment holds '/' or NUL");
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  (void)contentTypeForPath(f[2]);
  return 0;
}
