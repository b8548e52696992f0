/*
 * Pins down the rules applied to what HTTP clients send and to the service's own addresses and
 * tokens: byte ranges, ids, paths, upload forms, origins, feed routes and form tokens. Most tests
 * are tables that put accepted inputs beside near misses, so a changed rule usually means a
 * changed row. Bad input is expected back as an empty optional, a false or a result with an error
 * text, not as an exception. The upload form tests share a small body builder, whose boundary has
 * to agree with the one in kType.
 */
#include "http/http_rules.h"
#include "api/signing.h"

#include <gtest/gtest.h>

using namespace fs;
using K = ByteRange::Kind;

TEST(ByteRanges, Table) {
  // first and last are inclusive offsets, so 0-9 is ten bytes. They are compared only for Partial
  // rows; elsewhere the zeros are filler.
  struct Case {
    const char* header;
    std::int64_t size;
    K kind;
    std::int64_t first, last;
  };
  // Two kinds of rejection must stay apart. A header that is absent, uses another unit or asks for
  // several ranges is ignored and the whole file is the answer, whereas a single bytes range that
  // is malformed or selects nothing is Unsatisfiable. For a suffix, -10 of 100 bytes starts at 100
  // - 10 = 90. The twenty-digit start does not fit in 64 bits and must be refused, not wrapped. An
  // empty file has no byte 0, so even 0-0 fails.
  const Case cases[] = {
      {nullptr, 100, K::Whole, 0, 0},
      {"bytes=0-9", 100, K::Partial, 0, 9},
      {"bytes=90-", 100, K::Partial, 90, 99},
      {"bytes=50-500", 100, K::Partial, 50, 99},  // last clamped to the end
      {"bytes=-10", 100, K::Partial, 90, 99},      // suffix
      {"bytes=-500", 100, K::Partial, 0, 99},      // suffix longer than the file
      {" BYTES = 1-1 ", 100, K::Whole, 0, 0},      // "bytes =" is not the unit "bytes="
      {"Bytes=1-1", 100, K::Partial, 1, 1},
      {"items=0-5", 100, K::Whole, 0, 0},          // other unit: ignored
      {"bytes=0-1,5-6", 100, K::Whole, 0, 0},      // several ranges: whole file
      {"bytes=0-,0-,0-", 100, K::Whole, 0, 0},     // overlapping copies: one whole file
      {"bytes=0-0,0-0,0-0", 100, K::Whole, 0, 0},
      {"bytes=0-99,50-149", 100, K::Whole, 0, 0},
      {"bytes=100-", 100, K::Unsatisfiable, 0, 0}, // starts at the end
      {"bytes=-0", 100, K::Unsatisfiable, 0, 0},
      {"bytes=5-2", 100, K::Unsatisfiable, 0, 0},
      {"bytes=abc", 100, K::Unsatisfiable, 0, 0},
      {"bytes=1-x", 100, K::Unsatisfiable, 0, 0},
      {"bytes=-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=--5", 100, K::Unsatisfiable, 0, 0},
      {"bytes=99999999999999999999-", 100, K::Unsatisfiable, 0, 0},
      {"bytes=0-0", 0, K::Unsatisfiable, 0, 0},
  };
  for (const auto& c : cases) {
    auto r = parseByteRange(c.header, c.size);
    // The first row's header is null, and a null char pointer must not be streamed.
    EXPECT_EQ(r.kind, c.kind) << (c.header ? c.header : "(none)");
    if (c.kind == K::Partial) {
      EXPECT_EQ(r.first, c.first) << c.header;
      EXPECT_EQ(r.last, c.last) << c.header;
    }
  }
}

TEST(RecordIds, DigitsAboveZeroOnly) {
  EXPECT_EQ(parseRecordId("42"), 42);
  // Fifteen digits pass and sixteen are refused, which keeps ids far from the 64-bit limit, so
  // parsing cannot overflow.
  EXPECT_EQ(parseRecordId("999999999999999"), 999999999999999);
  for (const char* bad : {"", "0", "000", "-1", "1a", " 1", "1e3", "1000000000000000"})
    EXPECT_EQ(parseRecordId(bad), std::nullopt) << bad;
}

TEST(MediaTypes, KnownExtensionsOnly) {
  EXPECT_EQ(contentTypeForPath("a/b.mp4"), "video/mp4");
  // The extension is matched without regard to letter case.
  EXPECT_EQ(contentTypeForPath("x/index.M3U8"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(contentTypeForPath("seg000.ts"), "video/mp2t");
  EXPECT_EQ(contentTypeForPath("t.mp3"), "audio/mpeg");
  EXPECT_EQ(contentTypeForPath("t.m4a"), "audio/mp4");
  EXPECT_EQ(contentTypeForPath("c.jpg"), "image/jpeg");
  EXPECT_EQ(contentTypeForPath("c.png"), "image/png");
  EXPECT_EQ(contentTypeForPath("b.pdf"), "application/pdf");
  // An unknown extension gives no type at all, not a generic one, so a caller can tell such files
  // apart from media.
  EXPECT_FALSE(contentTypeForPath("family.db"));
  EXPECT_FALSE(contentTypeForPath("secret.key"));
  EXPECT_FALSE(contentTypeForPath("noext"));
}

TEST(SafePaths, Table) {
  // An accepted path comes back unchanged.
  for (const char* good : {"demo/a.mp4", "demo/ocean-hls/ep1/seg000.ts", "x_y.Z-1.png"})
    EXPECT_EQ(safeRelativePath(good), std::string(good));
  // The rule is stricter than refusing to climb out of the folder. Two dots are refused even
  // inside a name, as are a leading dot, an empty segment, a trailing slash, a space and valid
  // UTF-8 outside ASCII. The last path has nine segments and is too deep.
  for (const char* bad : {"", "/etc/passwd", "../family.db", "demo/../../x", "demo/./a.mp4", "demo//a.mp4",
                          ".hidden/a.mp4", "a..b/c", "demo/a.mp4/", "demo\\a.mp4", "demo/a b.mp4", "demo/\xe5\xb0\x8f.mp4",
                          "a/b/c/d/e/f/g/h/i.mp4"})
    EXPECT_FALSE(safeRelativePath(bad)) << bad;
}

TEST(SafePaths, DecodesOneSegment) {
  // Six encoded bytes become two three-byte characters; the UTF-8 check has to look at the decoded
  // bytes, not at the escapes.
  EXPECT_EQ(decodePathSegment("%E5%B0%8F%E5%85%94"), "小兔");
  EXPECT_EQ(decodePathSegment("a%20b"), "a b");
  // Quotes, spaces and equals signs are ordinary text to the decoder and come through unchanged.
  EXPECT_EQ(decodePathSegment("'%20OR%201=1--"), "' OR 1=1--");
  EXPECT_FALSE(decodePathSegment("a%2Fb"));  // no "/" smuggled in
  // A decoded NUL would cut the name short wherever it is handed on as a C string.
  EXPECT_FALSE(decodePathSegment("a%00"));
  EXPECT_FALSE(decodePathSegment("%zz"));
  EXPECT_FALSE(decodePathSegment("%FF%FE"));  // not UTF-8
}

TEST(SafePaths, InsideTheServedFolderOnly) {
  struct Case {
    const char* folder;
    const char* path;
    bool inside;
  };
  // A match has to end at a segment border, which is why /data/media2 is outside /data/media. A
  // trailing slash on the folder changes nothing, and the folder counts as inside itself. An empty
  // folder name contains nothing, while / contains the absolute path tried here.
  const Case cases[] = {
      {"/data/media", "/data/media/demo/a.mp4", true},
      {"/data/media/", "/data/media/a.mp4", true},
      {"/data/media", "/data/media", true},
      {"/data/media", "/data/media2/a.mp4", false},  // shares the prefix only
      {"/data/media", "/data/secret.mp4", false},
      {"/data/media", "/etc/passwd", false},
      {"/data/media", "/data", false},
      {"/data/media", "data/media/a.mp4", false},  // not absolute
      {"", "/data/media/a.mp4", false},
      {"/", "/anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isInsideFolder(c.folder, c.path), c.inside) << c.folder << " " << c.path;
}

TEST(Uploads, LeftoverTemporaryFiles) {
  const std::string stored = storedObjectName("snapshots/1/20240101/abc.jpg");
  // The mark of a temporary file is a .jpg name followed by a dot and exactly six letters or
  // digits.
  EXPECT_TRUE(isLeftoverUploadTemp(stored + ".Ab12Cd"));
  EXPECT_TRUE(isLeftoverUploadTemp("x.jpg.000000"));
  // Near misses: the finished file itself, five and seven characters, a dash among the six,
  // another extension, and nothing in front of .jpg.
  for (const std::string& kept : {stored, stored + ".Ab12C", stored + ".Ab12Cde", stored + ".Ab-2Cd",
                                   std::string("notes.txt.Ab12Cd"), std::string(".jpg.Ab12Cd")})
    EXPECT_FALSE(isLeftoverUploadTemp(kept)) << kept;
}

TEST(Uploads, StoredNameIsDerivedNotTheKey) {
  for (const char* key : {"snapshots/1/20240101/abc.jpg", "../../etc/passwd", "/absolute", "a\0b"}) {
    std::string name = storedObjectName(key);
    // The length is the same for short and long keys, and no slash survives, so the text of a key
    // cannot choose the folder a file lands in.
    EXPECT_EQ(name.size(), 68u);
    EXPECT_EQ(name.find('/'), std::string::npos);
    EXPECT_TRUE(safeRelativePath(name));
  }
  EXPECT_NE(storedObjectName("a"), storedObjectName("b"));
  // The length is passed explicitly: four signature bytes plus the four of "rest".
  EXPECT_TRUE(looksLikeJpeg(std::string("\xFF\xD8\xFF\xE0rest", 8)));
  EXPECT_FALSE(looksLikeJpeg("\x89PNG"));
}

namespace {
// Builds one part: boundary line, headers, blank line, value, line break. The closing --XyZ-- is
// left to the caller so that tests can compose broken bodies. Without a filename, the part has no
// Content-Type either.
std::string part(const std::string& name, const std::string& value, const char* filename = nullptr) {
  std::string p = "--XyZ\r\nContent-Disposition: form-data; name=\"" + name + "\"";
  if (filename) p += std::string("; filename=\"") + filename + "\"\r\nContent-Type: image/jpeg";
  return p + "\r\n\r\n" + value + "\r\n";
}
// In the body, each boundary line carries two more dashes in front than the name given here.
const char* kType = "multipart/form-data; boundary=XyZ";
} // namespace

TEST(Uploads, ParsesTheThreePartForm) {
  // The explicit length of 10 keeps the bytes after the NUL, where a plain literal would end after
  // four.
  std::string jpeg("\xFF\xD8\xFF\xE0\0\x10JFIF", 10);
  std::string body = part("token", "t0k") + part("key", "snapshots/1/d/x.jpg") + part("file", jpeg, "guard.jpg") + "--XyZ--\r\n";
  auto r = parseUploadForm(kType, body);
  ASSERT_TRUE(r.form) << r.error;
  EXPECT_EQ(r.form->token, "t0k");
  EXPECT_EQ(r.form->key, "snapshots/1/d/x.jpg");
  EXPECT_EQ(r.form->file, jpeg);  // binary, NUL included
  EXPECT_EQ(r.form->fileName, "guard.jpg");
}

TEST(Uploads, RefusesBadForms) {
  const std::string end = "--XyZ--\r\n";
  struct Case {
    const char* what;
    const char* type;
    std::string body;
  };
  // A form must hold token, key and file exactly once each and nothing else. In the last row one
  // line break serves both as the end of the blank line and as the start of the closing boundary.
  // The value would therefore end two bytes before it begins, and a length computed from those
  // positions would drop below zero.
  const Case cases[] = {
      {"no content type", nullptr, part("token", "t") + end},
      {"not multipart", "application/json", "{}"},
      {"other multipart", "multipart/mixed; boundary=XyZ", part("token", "t") + part("key", "k") + part("file", "f") + end},
      {"missing file", kType, part("token", "t") + part("key", "k") + end},
      {"twice the key", kType, part("token", "t") + part("key", "k") + part("key", "k2") + part("file", "f") + end},
      {"unexpected part", kType, part("token", "t") + part("key", "k") + part("file", "f") + part("x", "y") + end},
      {"no boundary in body", kType, "garbage"},
      {"a part's blank line runs into the closing boundary", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n--XyZ--\r\n"},
  };
  for (const auto& c : cases) {
    auto r = parseUploadForm(c.type, c.body);
    EXPECT_FALSE(r.form) << c.what;
    EXPECT_FALSE(r.error.empty()) << c.what;
  }
}

TEST(Cors, PageOriginsOnly) {
  // On loopback hosts the port may be anything or absent.
  for (const char* ok : {"pavoli://localhost", "http://localhost:1420", "http://127.0.0.1:5173", "http://127.0.0.1",
                         "http://localhost:8080", "http://[::1]:3000"})
    EXPECT_TRUE(isAllowedOrigin(ok)) << ok;
  // The host has to match in full, since 127.0.0.1.evil.example merely begins like a loopback
  // address. A colon needs a port of digits after it, and seven digits are too many. Browsers send
  // the word null for pages without an origin of their own.
  for (const char* no : {"https://evil.example", "http://127.0.0.1.evil.example", "http://localhost:1420x",
                         "http://localhost:", "pavoli://evil", "null", "", "http://127.0.0.1:1234567"})
    EXPECT_FALSE(isAllowedOrigin(no)) << no;
}

TEST(Listen, Addresses) {
  auto a = parseListenAddress("127.0.0.1:8787");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "127.0.0.1");
  EXPECT_EQ(a->port, 8787);
  // The brackets separate the address's colons from the port's, and are stripped from the host.
  auto v6 = parseListenAddress("[::1]:80");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  // Ports run from 1 to 65535, so 0 is refused and cannot be used to ask for a free port.
  for (const char* bad : {"127.0.0.1", ":80", "127.0.0.1:0", "127.0.0.1:65536", "127.0.0.1:http", "127.0.0.1:-1"})
    EXPECT_FALSE(parseListenAddress(bad)) << bad;
}

TEST(FeedRoutes, PathAndQueryTemplates) {
  auto path = FeedRoute::fromTemplate("http://127.0.0.1:9/api/update/{{target}}/{{arch}}/{{current_version}}");
  ASSERT_TRUE(path);
  // The prefix is the fixed part of the path, before the first placeholder and without its slash.
  EXPECT_EQ(path->prefix(), "/api/update");
  auto q = path->match("/api/update/linux/x86_64/0.1.31", {});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->target, "linux");
  EXPECT_EQ(q->arch, "x86_64");
  EXPECT_EQ(q->version, "0.1.31");
  EXPECT_FALSE(path->match("/api/update/linux/x86_64", {}));
  EXPECT_FALSE(path->match("/api/other/linux/x86_64/1", {}));

  // Placeholders may be percent-encoded in the template. What counts is the placeholder a
  // parameter holds, here version carrying {{current_version}}.
  auto query = FeedRoute::fromTemplate(
      "https://h/api/shell/updates?target=%7B%7Btarget%7D%7D&arch={{arch}}&version={{current_version}}");
  ASSERT_TRUE(query);
  auto m = query->match("/api/shell/updates", {{"target", "linux"}, {"arch", "x86_64"}, {"version", "1.0.0"}});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->target, "linux");
  EXPECT_EQ(m->version, "1.0.0");
  // Each of the three parameters is required; one alone does not match.
  EXPECT_FALSE(query->match("/api/shell/updates", {{"target", "linux"}}));
  EXPECT_FALSE(FeedRoute::fromTemplate(""));
}

TEST(ParentsForms, OnlyTheServicesOwnPagesMayPost) {
  struct Case {
    const char* origin;
    const char* referer;
    const char* host;
    bool allowed;
  } cases[] = {
      {"http://127.0.0.1:8787", nullptr, "127.0.0.1:8787", true},
      {"https://family.example", nullptr, "family.example", true},
      {"https://family.example:443", nullptr, "FAMILY.example", true},
      {nullptr, "http://127.0.0.1:8787/admin/parent/collections", "127.0.0.1:8787", true},
      {nullptr, nullptr, "127.0.0.1:8787", true},  // not a browser's form
      {"https://evil.example", nullptr, "127.0.0.1:8787", false},
      {"null", nullptr, "127.0.0.1:8787", false},
      {"http://127.0.0.1:8788", nullptr, "127.0.0.1:8787", false},
      {"http://127.0.0.1", nullptr, "127.0.0.1:8787", false},
      {"https://evil.example", "http://127.0.0.1:8787/", "127.0.0.1:8787", false},  // the origin decides
      {nullptr, "https://evil.example/x", "127.0.0.1:8787", false},
      {"file:///x", nullptr, "127.0.0.1:8787", false},
      {"http://127.0.0.1:8787", nullptr, nullptr, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isSameOriginRequest(c.origin, c.referer, c.host), c.allowed)
        << (c.origin ? c.origin : "-") << " " << (c.referer ? c.referer : "-");
}

TEST(ParentsForms, TokensAreBoundToTheSessionAndTheSecretAndExpire) {
  const std::string secret(64, 'a'), session = "Basic cGFyZW50OnB3";
  // Five milliseconds into period 1000, so the token below is made for period 1000. It still holds
  // in 1001 and is refused in 1002, which gives a form between one and two periods of life,
  // depending on when in its period it was rendered.
  const std::int64_t now = 1'000 * kFormTokenPeriodMs + 5;
  const std::string token = formToken(session, now / kFormTokenPeriodMs, secret);
  EXPECT_TRUE(isFormTokenValid(token, session, now, secret));
  EXPECT_TRUE(isFormTokenValid(token, session, now + kFormTokenPeriodMs, secret));  // the next period too
  EXPECT_FALSE(isFormTokenValid(token, session, now + 2 * kFormTokenPeriodMs, secret));
  // Changing either the session or the secret alone is enough to void the token.
  EXPECT_FALSE(isFormTokenValid(token, "Basic b3RoZXI6cHc=", now, secret));
  EXPECT_FALSE(isFormTokenValid(token, session, now, std::string(64, 'b')));
  EXPECT_FALSE(isFormTokenValid("", session, now, secret));
}
