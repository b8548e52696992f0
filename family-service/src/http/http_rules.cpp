/*
 * Decides how HTTP input is understood: each function takes text from a request or a setting and
 * returns a parsed value, or a refusal as nullopt, false or an error message. The functions keep
 * no state between calls, apart from constant tables. FeedRoute is the one object with memory:
 * fromTemplate breaks the feed URL into segments and query names, and match then compares request
 * paths with them. Form tokens are not stored either; isFormTokenValid derives them again through
 * formToken and compares.
 */
#include "http/http_rules.h"

#include "api/signing.h"
#include "app/glib_extra.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace fs {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// At most 18 digits are taken, and the largest such number fits in 64 bits, so overflow cannot
// occur. The sign check is needed because from_chars accepts a leading "-".
std::optional<std::int64_t> parseDigits(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s[0] == '-' || s[0] == '+') return std::nullopt;
  return v;
}

bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (g_ascii_tolower(s[i]) != g_ascii_tolower(prefix[i])) return false;
  return true;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = g_ascii_tolower(c);
  return out;
}

// Empty pieces are kept: "/a/" gives "", "a" and "", and an empty text gives one empty piece.
// safeRelativePath needs this to notice a leading or doubled "/", and FeedRoute to compare segment
// counts.
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto pos = s.find(sep, start);
    out.emplace_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

} // namespace

// Headers that are to be ignored return `whole`; once the unit is "bytes" with a single range,
// every defect returns `bad`. A Partial result keeps 0 <= first <= last < size, so the caller can
// seek and count without further checks.
ByteRange parseByteRange(const char* header, std::int64_t size) {
  ByteRange whole;
  if (!header) return whole;
  std::string_view h = trim(header);
  if (!iequalsPrefix(h, "bytes=")) return whole;  // another unit: ignored
  std::string_view ranges = trim(h.substr(6));
  if (ranges.find(',') != std::string_view::npos) return whole;  // several ranges: send it all

  ByteRange bad;
  bad.kind = ByteRange::Kind::Unsatisfiable;
  auto dash = ranges.find('-');
  if (dash == std::string_view::npos) return bad;
  std::string_view a = trim(ranges.substr(0, dash));
  std::string_view b = trim(ranges.substr(dash + 1));
  ByteRange r;
  r.kind = ByteRange::Kind::Partial;
  // For a file of 1000 bytes, "-200" gives 800 to 999, and "-5000" is cut to the whole file, 0 to
  // 999. An empty file has no last byte to send.
  if (a.empty()) {  // suffix: the last N bytes
    auto n = parseDigits(b);
    if (!n || *n == 0 || size == 0) return bad;
    r.first = std::max<std::int64_t>(0, size - *n);
    r.last = size - 1;
    return r;
  }
  auto first = parseDigits(a);
  // With 1000 bytes "999-" is the last byte and "1000-" is already outside. This also refuses
  // every start in an empty file, so size - 1 below cannot be negative.
  if (!first || *first >= size) return bad;
  r.first = *first;
  if (b.empty()) {
    r.last = size - 1;
    return r;
  }
  auto last = parseDigits(b);
  if (!last || *last < *first) return bad;
  // An end past the file is shortened, not refused: "900-2000" of 1000 bytes gives 900 to 999.
  r.last = std::min(*last, size - 1);
  return r;
}

std::optional<std::string> contentTypeForPath(std::string_view path) {
  // The last dot in the whole path counts, so "a.tar.gz" is looked up as "gz". With a dot only in
  // a folder name, "a.b/c" yields "b/c", which is not in the table.
  auto dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  std::string ext = lower(path.substr(dot + 1));
  static const std::map<std::string, std::string> types = {
      {"mp4", "video/mp4"},
      {"m4v", "video/mp4"},
      {"m3u8", "application/vnd.apple.mpegurl"},
      {"ts", "video/mp2t"},
      {"mp3", "audio/mpeg"},
      {"m4a", "audio/mp4"},
      {"aac", "audio/aac"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"png", "image/png"},
      {"webp", "image/webp"},
      {"pdf", "application/pdf"},
      {"deb", "application/octet-stream"},
      {"rpm", "application/octet-stream"},
      {"gz", "application/octet-stream"},
      {"appimage", "application/octet-stream"},
      {"sig", "application/octet-stream"},
  };
  auto it = types.find(ext);
  if (it == types.end()) return std::nullopt;
  return it->second;
}

// Works on the text alone and does not look at the disk. Characters are allowed by list, so a
// backslash, "%", a space or a NUL byte is refused without a rule of its own.
std::optional<std::string> safeRelativePath(std::string_view path) {
  if (path.empty() || path.size() > 255) return std::nullopt;
  auto segments = split(path, '/');
  if (segments.size() > 8) return std::nullopt;
  for (const auto& seg : segments) {
    if (seg.empty() || !g_ascii_isalnum(seg[0])) return std::nullopt;  // also refuses "." and ".."
    for (char c : seg) {
      if (!(g_ascii_isalnum(c) || c == '.' || c == '_' || c == '-')) return std::nullopt;
    }
    // Two dots inside a name, as in "a..b", pass the tests above and are refused here.
    if (seg.find("..") != std::string::npos) return std::nullopt;
  }
  return std::string(path);
}

// Compares text only. Trailing slashes of the folder are dropped first, but a lone "/" is kept, as
// it stands for the root.
bool isInsideFolder(std::string_view folder, std::string_view path) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  if (folder.empty() || folder.front() != '/' || path.empty() || path.front() != '/') return false;
  if (path.compare(0, folder.size(), folder) != 0) return false;
  if (path.size() == folder.size()) return true;
  // After "/data/media" the next character must be "/", at index 11 of "/data/media/x". The root
  // needs its own case, because its slash is already part of the matched prefix.
  return folder == "/" || path[folder.size()] == '/';
}

std::optional<std::string> decodePathSegment(std::string_view segment) {
  std::string copy(segment);
  // Naming "/" as illegal makes "%2F" fail, so one segment cannot turn into two after decoding.
  GCharPtr decoded(g_uri_unescape_segment(copy.data(), copy.data() + copy.size(), "/"));
  if (!decoded) return std::nullopt;
  std::string out(decoded.get());
  // The check has to follow the decoding: "%FF" is a well-formed escape, but its byte is not
  // UTF-8.
  if (!g_utf8_validate(out.data(), static_cast<gssize>(out.size()), nullptr)) return std::nullopt;
  return out;
}

// The same key always gives the same name, and its length does not depend on the key.
// isLeftoverUploadTemp relies on the ".jpg" ending.
std::string storedObjectName(std::string_view key) { return sha256Hex(key) + ".jpg"; }

bool looksLikeJpeg(std::string_view data) {
  // Checks only the opening bytes, not that the picture can be decoded. The casts matter where
  // char is signed: 0xFF would then read as -1 and never equal 255.
  return data.size() >= 4 && static_cast<unsigned char>(data[0]) == 0xFF &&
         static_cast<unsigned char>(data[1]) == 0xD8 && static_cast<unsigned char>(data[2]) == 0xFF;
}

std::optional<std::int64_t> parseRecordId(std::string_view raw) {
  // Fifteen digits cannot overflow the sum below. Leading zeros are allowed, so "007" is 7.
  if (raw.empty() || raw.size() > 15) return std::nullopt;
  std::int64_t v = 0;
  for (char c : raw) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0) return std::nullopt;
  return v;
}

bool isLeftoverUploadTemp(std::string_view name) {
  constexpr std::string_view kStored = ".jpg.";
  constexpr std::size_t kSuffix = 6;
  // At least one character must stand before ".jpg.", which makes 12 the shortest match:
  // "x.jpg.Ab12Cd". It also keeps the subtraction in the next line from going below zero.
  if (name.size() <= kStored.size() + kSuffix) return false;
  if (name.substr(name.size() - kSuffix - kStored.size(), kStored.size()) != kStored) return false;
  for (char c : name.substr(name.size() - kSuffix))
    if (!g_ascii_isalnum(c)) return false;
  return true;
}

// Lets libsoup split the body, then checks each part and copies it into the form. The first defect
// ends the parse, so a form is returned only when it is complete.
UploadFormResult parseUploadForm(const char* contentType, const std::string& body) {
  if (!contentType) return {std::nullopt, "the upload must be a multipart form"};
  // The multipart reader takes the boundary from a header object, so one is built holding just the
  // Content-Type.
  GUniquePtr<SoupMessageHeaders> headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_REQUEST));
  soup_message_headers_replace(headers.get(), "Content-Type", contentType);
  const char* mime = soup_message_headers_get_content_type(headers.get(), nullptr);
  if (!mime || g_ascii_strcasecmp(mime, "multipart/form-data") != 0)
    return {std::nullopt, "the upload must be a multipart/form-data form"};
  // No copy is made here: the parts are slices of `body`, which must outlive them. The range check
  // below compares pointers on that basis.
  GUniquePtr<GBytes> bytes(g_bytes_new_static(body.data(), body.size()));
  GUniquePtr<SoupMultipart> multipart(soup_multipart_new_from_message(headers.get(), bytes.get()));
  if (!multipart) return {std::nullopt, "the multipart form cannot be read"};

  UploadForm form;
  bool haveToken = false, haveKey = false, haveFile = false;
  int parts = soup_multipart_get_length(multipart.get());
  for (int i = 0; i < parts; ++i) {
    SoupMessageHeaders* partHeaders = nullptr;
    GBytes* partBody = nullptr;
    if (!soup_multipart_get_part(multipart.get(), i, &partHeaders, &partBody))
      return {std::nullopt, "the multipart form cannot be read"};
    char* dispositionRaw = nullptr;
    GHashTable* dispositionParamsRaw = nullptr;
    if (!soup_message_headers_get_content_disposition(partHeaders, &dispositionRaw, &dispositionParamsRaw))
      return {std::nullopt, "a form part has no Content-Disposition"};
    // Both results belong to this code and are wrapped at once, so the early returns below free
    // them. `name` and `filename` point into the table and last only for this turn of the loop.
    GCharPtr disposition(dispositionRaw);
    GUniquePtr<GHashTable> dispositionParams(dispositionParamsRaw);
    if (g_ascii_strcasecmp(disposition.get(), "form-data") != 0)
      return {std::nullopt, "a form part is not form-data"};
    auto* name = static_cast<const char*>(g_hash_table_lookup(dispositionParams.get(), "name"));
    auto* filename = static_cast<const char*>(g_hash_table_lookup(dispositionParams.get(), "filename"));
    // In the check below, the size is compared before the subtraction, because body.size() -
    // value.size() would wrap around for a part larger than the body.
    std::string_view value = bytesView(partBody);
    // libsoup (3.2) gives a part whose blank line runs into the next boundary
    // a negative length, seen as a huge one: only a part inside the body is read.
    if (!value.empty() && (value.data() < body.data() || value.size() > body.size() ||
                           value.data() - body.data() > static_cast<std::ptrdiff_t>(body.size() - value.size())))
      return {std::nullopt, "the multipart form cannot be read"};
    if (!name) return {std::nullopt, "a form part has no name"};
    std::string n(name);
    // One pointer serves two checks: null means an unknown part, and a flag already set means a
    // repeated one.
    bool* seen = n == "token" ? &haveToken : n == "key" ? &haveKey : n == "file" ? &haveFile : nullptr;
    // The name comes from the request, so at most 40 bytes of it are echoed.
    if (!seen) return {std::nullopt, "unexpected form part \"" + n.substr(0, 40) + "\""};
    if (*seen) return {std::nullopt, "form part \"" + n + "\" appears twice"};
    *seen = true;
    // assign copies the bytes, so the form stays valid after the body and the multipart object are
    // gone.
    if (n == "token") form.token.assign(value);
    else if (n == "key") form.key.assign(value);
    else {
      form.file.assign(value);
      form.fileName = filename ? filename : "";
    }
  }
  if (!haveToken || !haveKey || !haveFile)
    return {std::nullopt, "the form needs the parts \"token\", \"key\" and \"file\""};
  return {std::move(form), {}};
}

bool isAllowedOrigin(std::string_view origin) {
  if (origin == "pavoli://localhost" || origin == "http://localhost:1420") return true;
  for (std::string_view base : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (origin.substr(0, base.size()) != base) continue;
    std::string_view rest = origin.substr(base.size());
    if (rest.empty()) return true;
    // The rest may be a colon and one to five digits, hence the limit of 6; ":8080" has 5
    // characters. The number itself is not checked against a range.
    if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) continue;
    if (std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  }
  return false;
}

bool isSameOriginRequest(const char* origin, const char* referer, const char* host) {
  // The Referer counts only when there is no Origin; an Origin that does not match is not rescued
  // by a good Referer.
  const char* from = origin ? origin : referer;
  if (!from) return true;
  if (!host || !*host) return false;
  GUniquePtr<GUri> uri(g_uri_parse(from, G_URI_FLAGS_NONE, nullptr));
  // An Origin of "null" has no scheme, fails to parse and is refused here.
  if (!uri || !g_uri_get_host(uri.get())) return false;
  std::string scheme = g_uri_get_scheme(uri.get());
  if (scheme != "http" && scheme != "https") return false;
  std::string fromHost = g_uri_get_host(uri.get());
  // GLib returns an IPv6 host without its brackets, while the Host header carries them.
  if (fromHost.find(':') != std::string::npos) fromHost = "[" + fromHost + "]";
  int port = g_uri_get_port(uri.get());
  if (port > 0 && port != (scheme == "https" ? 443 : 80)) fromHost += ":" + std::to_string(port);
  return g_ascii_strcasecmp(fromHost.c_str(), host) == 0;
}

// The fixed first line keeps these hashes apart from others made with the same secret. The period
// is a plain number, so the line breaks separate the fields without ambiguity, even if the
// credential holds one.
std::string formToken(std::string_view credential, std::int64_t period, std::string_view secret) {
  return keyedHashHex("form-token\n" + std::to_string(period) + "\n" + std::string(credential), secret);
}

bool isFormTokenValid(std::string_view given, std::string_view credential, std::int64_t nowMs, std::string_view secret) {
  // A period is 43200000 ms, so a time of 100000000 falls in period 2, and tokens of periods 2 and
  // 1 pass. A token therefore lasts between 12 and 24 hours, depending on when in its period it
  // was made.
  std::int64_t period = nowMs / kFormTokenPeriodMs;
  return constantTimeEquals(given, formToken(credential, period, secret)) ||
         constantTimeEquals(given, formToken(credential, period - 1, secret));
}

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
  // The last colon divides host and port, so "[::1]:8080" gives "::1" and 8080 once the brackets
  // are removed. ":8080" is refused for want of a host.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = parseDigits(text.substr(colon + 1));
  if (host.empty() || !port || *port < 1 || *port > 65535) return std::nullopt;
  return ListenAddress{std::string(host), static_cast<int>(*port)};
}

// Splits the template into what match compares later. Scheme, host and port are dropped, so a
// route depends on path and query alone.
std::optional<FeedRoute> FeedRoute::fromTemplate(std::string_view url) {
  std::string t(url);
  // Placeholders may be written percent-encoded.
  for (auto [from, to] : {std::pair{"%7B", "{"}, std::pair{"%7b", "{"}, std::pair{"%7D", "}"}, std::pair{"%7d", "}"}}) {
    // Each escape is three characters long, which is the 3 given to replace.
    for (auto pos = t.find(from); pos != std::string::npos; pos = t.find(from, pos)) t.replace(pos, 3, to);
  }
  auto scheme = t.find("://");
  if (scheme == std::string::npos) return std::nullopt;
  auto pathStart = t.find('/', scheme + 3);
  if (pathStart == std::string::npos) return std::nullopt;
  std::string rest = t.substr(pathStart);
  std::string path = rest, query;
  if (auto q = rest.find('?'); q != std::string::npos) {
    path = rest.substr(0, q);
    query = rest.substr(q + 1);
  }
  FeedRoute route;
  route.segments_ = split(path, '/');
  bool placeholderSeen = false;
  for (const auto& seg : route.segments_) {
    // A name needs at least one character between the braces, so "{{}}" counts as literal text.
    // From the first placeholder on the prefix stops growing, even if literal segments follow:
    // "/api/update/{{target}}/x" has the prefix "/api/update".
    if (seg.size() > 4 && seg.rfind("{{", 0) == 0 && seg.substr(seg.size() - 2) == "}}") placeholderSeen = true;
    if (!placeholderSeen) route.prefix_ += seg.empty() ? "" : "/" + seg;
  }
  if (!query.empty()) {
    for (const auto& pair : split(query, '&')) {
      auto eq = pair.find('=');
      if (eq == std::string::npos) continue;
      std::string value = pair.substr(eq + 1);
      // Only parameters whose whole value is a placeholder are recorded, with the braces cut off:
      // "{{target}}" is stored as "target". Fixed values in the template are not required of a
      // request.
      if (value.size() > 4 && value.rfind("{{", 0) == 0 && value.substr(value.size() - 2) == "}}")
        route.queryNames_[pair.substr(0, eq)] = value.substr(2, value.size() - 4);
    }
  }
  // Refuses a template with no literal path before its first placeholder, so prefix() of a
  // returned route is never empty.
  if (route.prefix_.empty()) return std::nullopt;
  return route;
}

std::optional<FeedQuery> FeedRoute::match(std::string_view path, const std::map<std::string, std::string>& query) const {
  auto parts = split(path, '/');
  // Empty segments count as well, so a trailing slash that the template lacks prevents a match.
  if (parts.size() != segments_.size()) return std::nullopt;
  std::map<std::string, std::string> values;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& seg = segments_[i];
    if (seg.size() > 4 && seg.rfind("{{", 0) == 0 && seg.substr(seg.size() - 2) == "}}") {
      // Placeholders are decoded before use, while literal segments are compared as they were
      // sent.
      auto decoded = decodePathSegment(parts[i]);
      if (!decoded || decoded->empty()) return std::nullopt;
      values[seg.substr(2, seg.size() - 4)] = *decoded;
    } else if (seg != parts[i]) {
      return std::nullopt;
    }
  }
  // Each recorded parameter must be present and not empty; further parameters in the request are
  // ignored. A name used in both path and query takes the query's value.
  for (const auto& [key, name] : queryNames_) {
    auto it = query.find(key);
    if (it == query.end() || it->second.empty()) return std::nullopt;
    values[name] = it->second;
  }
  FeedQuery q;
  // A name the template does not use reads as "" here, so the caller may get empty fields.
  // Placeholders with other names must still match but are not passed on.
  q.target = values["target"];
  q.arch = values["arch"];
  q.version = values["current_version"];
  return q;
}

} // namespace fs
