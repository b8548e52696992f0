/*
 * Exercises the HTTP client's rules without a network: a JSON request description is parsed or
 * refused, headers are completed, data: URLs are decoded, and body reads are limited and put in
 * turn. The queue is driven by real threads that share one numbered sequence, and the test joins
 * them before it judges the order. The cookie tests work in a temporary folder: cookies set in a
 * jar are written out and waited for, then parsed from disk or loaded by a second store. Bad
 * descriptions, data URLs and turns raise RequestError, while unreadable cookie text gives an
 * empty list.
 */
#include "services/cookie_store.h"
#include "services/http_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <sstream>
#include <thread>
#include <vector>

using namespace shell::http;

namespace {

// Turns the outcome into text so that a table can compare it. Only RequestError counts as a
// refusal; another kind of exception escapes and fails the test.
std::string refusal(const nlohmann::json& config) {
  try {
    parse_request_description(config);
  } catch (const RequestError& e) {
    return e.what();
  }
  return "accepted";
}

// [[name, value], ...] (a braced list alone would read as an object).
nlohmann::json pairs(std::initializer_list<std::pair<std::string, std::string>> list) {
  // Starting from an explicit array keeps the order and the repeated names, and an empty list
  // stays an array.
  nlohmann::json out = nlohmann::json::array();
  for (const auto& [n, v] : list) out.push_back(nlohmann::json::array({n, v}));
  return out;
}

// Changes one field of a description that is otherwise accepted, so a refusal can be put down to
// that field.
nlohmann::json config_with(const char* key, nlohmann::json value) {
  nlohmann::json c = {{"method", "GET"}, {"url", "https://example.com/"}, {"headers", nlohmann::json::array()},
                      {"data", nullptr}};
  // Also adds keys the base lacks, such as maxRedirections.
  c[key] = std::move(value);
  return c;
}

} // namespace

TEST(HttpRequestDescription, ParsesTheClientConfig) {
  const RequestDescription d = parse_request_description(
      {{"method", "POST"},
       {"url", "https://example.com/api"},
       {"headers", pairs({{"Content-Type", "application/json"}, {"X-A", "1"}, {"x-a", "2"}})},
       {"data", {123, 125}}});
  EXPECT_EQ(d.method, "POST");
  EXPECT_EQ(d.url, "https://example.com/api");
  ASSERT_EQ(d.headers.size(), 3u);  // order and repeats kept
  EXPECT_EQ(d.headers[2], (std::pair<std::string, std::string>{"x-a", "2"}));
  // Bytes 123 and 125 are '{' and '}', so the list of numbers becomes the two-character string
  // "{}".
  EXPECT_EQ(d.data, std::optional<std::string>("{}"));
  EXPECT_FALSE(d.max_redirections);

  // Headers and data are left out here altogether, which is accepted and differs from an empty
  // body: data then holds no value.
  const RequestDescription e = parse_request_description(
      {{"method", "GET"}, {"url", "https://x/"}, {"maxRedirections", 0}, {"connectTimeout", 1500}});
  // Zero is a setting of its own and must stay distinct from an absent value, which the first
  // description left unset.
  EXPECT_EQ(e.max_redirections, 0);
  EXPECT_EQ(e.connect_timeout_ms, 1500);
  EXPECT_FALSE(e.data);
}

TEST(HttpRequestDescription, RefusesBadMethodsHeadersAndBodies) {
  // The messages are compared whole, including the offending text. A byte goes up to 255, so 256
  // and -1 fall just outside on either side. CR, LF and NUL are refused in a header value because
  // a line break would end the header and begin another one; the NUL case needs an explicit length
  // or the string would stop at "a".
  const struct {
    nlohmann::json config;
    const char* expected;
  } cases[] = {
      {config_with("method", "GE T"), "invalid method: GE T"},
      {config_with("method", "GET\r\n"), "invalid method: GET\r\n"},
      {config_with("method", ""), "invalid method: "},
      {config_with("method", 5), "invalid method: expected a string"},
      {config_with("url", nullptr), "invalid url: expected a string"},
      {config_with("headers", pairs({{"Bad Name", "v"}})), "invalid header name: Bad Name"},
      {config_with("headers", pairs({{"X:Y", "v"}})), "invalid header name: X:Y"},
      {config_with("headers", pairs({{"", "v"}})), "invalid header name: "},
      {config_with("headers", pairs({{"X-Ok", "a\r\nInjected: 1"}})), "invalid value for header X-Ok"},
      {config_with("headers", pairs({{"X-Ok", "a\nb"}})), "invalid value for header X-Ok"},
      {config_with("headers", pairs({{"X-Ok", std::string("a\0b", 3)}})), "invalid value for header X-Ok"},
      {config_with("headers", nlohmann::json::array({nlohmann::json::array({"X-Ok"})})), "invalid headers: expected a list of [name, value] pairs"},
      {config_with("headers", nlohmann::json::array({nlohmann::json::array({"X-Ok", 1})})), "invalid headers: expected a list of [name, value] pairs"},
      {config_with("headers", "X-Ok: 1"), "invalid headers: expected a list of [name, value] pairs"},
      {config_with("data", {1, 256}), "invalid data: expected a list of byte values"},
      {config_with("data", {-1}), "invalid data: expected a list of byte values"},
      {config_with("data", {"a"}), "invalid data: expected a list of byte values"},
      {config_with("data", "abc"), "invalid data: expected a list of byte values"},
      {config_with("maxRedirections", -1), "invalid maxRedirections: expected a non-negative integer"},
      {config_with("connectTimeout", "soon"), "invalid connectTimeout: expected a non-negative integer"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.config), c.expected) << c.config.dump();
  // Tabs and non-ASCII bytes are fine in a value.
  EXPECT_EQ(refusal(config_with("headers", pairs({{"X-Ok", "a\tb \xe4\xbd\xa0"}}))), "accepted");
}

TEST(HttpHeaders, CompletedBeforeSending) {
  const HeaderList none;
  // Looks a name up without regard to case and answers "(repeated)" when it occurs more than once.
  // Comparing with the expected value therefore also proves that there is a single such header:
  // had a page's "origin" stayed beside the added "Origin", the check would fail.
  auto value = [](const HeaderList& h, std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> found;
    int count = 0;
    for (const auto& [n, v] : h)
      if (g_ascii_strcasecmp(n.c_str(), std::string(name).c_str()) == 0) found = v, ++count;
    if (count > 1) return "(repeated)";
    return found;
  };
  const std::string ua = service_user_agent("0.1.31");
  EXPECT_EQ(ua, "pavoli-kids-http/0.1.31");

  const HeaderList post = complete_headers("POST", none, false, ua, "pavoli://localhost");
  // A POST or PUT without a body must state a length of 0, whatever the case of the method name.
  // With a body (the third argument) no length is added here, and GET and DELETE without one get
  // none either.
  EXPECT_EQ(value(post, "Content-Length"), "0");
  EXPECT_EQ(value(post, "User-Agent"), ua);
  EXPECT_EQ(value(post, "Origin"), "pavoli://localhost");
  EXPECT_EQ(value(complete_headers("PUT", none, false, ua, "o"), "Content-Length"), "0");
  EXPECT_EQ(value(complete_headers("post", none, false, ua, "o"), "Content-Length"), "0");
  EXPECT_EQ(value(complete_headers("POST", none, true, ua, "o"), "Content-Length"), std::nullopt);
  EXPECT_EQ(value(complete_headers("GET", none, false, ua, "o"), "Content-Length"), std::nullopt);
  EXPECT_EQ(value(complete_headers("DELETE", none, false, ua, "o"), "Content-Length"), std::nullopt);

  const HeaderList ranged =
      complete_headers("GET", {{"range", "bytes=0-9"}, {"Accept-Encoding", "gzip"}}, false, ua, "o");
  // A range counts bytes of the encoded form, and a slice of a gzip stream cannot be unpacked by
  // itself, so a range request replaces the page's "gzip". Without a range, as in the next check,
  // the page's choice stays.
  EXPECT_EQ(value(ranged, "Accept-Encoding"), "identity");
  EXPECT_EQ(value(complete_headers("GET", {{"Accept-Encoding", "gzip"}}, false, ua, "o"), "Accept-Encoding"), "gzip");

  // The page's own User-Agent stays; a page-set Origin is replaced.
  const HeaderList own = complete_headers("GET", {{"user-agent", "Kid/1"}, {"origin", "https://evil.test"}}, false,
                                          ua, "pavoli://localhost");
  EXPECT_EQ(value(own, "User-Agent"), "Kid/1");
  EXPECT_EQ(value(own, "Origin"), "pavoli://localhost");
}

TEST(HttpDataUrl, DecodesMediaTypeAndBody) {
  // Base64 text is percent-decoded first: "AAEC%2F%2F8%3D" becomes "AAEC//8=", which gives the
  // bytes 0, 1, 2, 255, 255. Spaces inside base64 are skipped, a fragment is not part of the body,
  // and parameters without a media type are put after text/plain. The body is a std::string with
  // an explicit length where it holds a NUL.
  const struct {
    const char* url;
    const char* type;
    std::string body;
  } cases[] = {
      {"data:,Hello%2C%20World%21", "text/plain;charset=US-ASCII", "Hello, World!"},
      {"data:text/plain;base64,SGVsbG8sIFdvcmxkIQ==", "text/plain", "Hello, World!"},
      {"data:text/plain;base64,SGVsbG8sIFdvcmxkIQ", "text/plain", "Hello, World!"},  // padding is optional
      {"data:;base64,SGk=", "text/plain;charset=US-ASCII", "Hi"},
      {"data:;charset=utf-8,%E4%BD%A0", "text/plain;charset=utf-8", "\xe4\xbd\xa0"},
      {"data:application/json,{\"a\":1}", "application/json", "{\"a\":1}"},
      {"DATA:text/html,<b>x</b>#fragment", "text/html", "<b>x</b>"},
      {"data:application/octet-stream;BASE64,AAEC%2F%2F8%3D", "application/octet-stream", std::string("\0\1\2\xff\xff", 5)},
      {"data:image/png;base64, iVBO Rw== ", "image/png", "\x89PNG"},
      {"data:text/plain,", "text/plain", ""},
  };
  for (const auto& c : cases) {
    const DataUrl d = decode_data_url(c.url);
    EXPECT_EQ(d.media_type, c.type) << c.url;
    EXPECT_EQ(d.body, c.body) << c.url;
  }
  // In order: characters outside the base64 alphabet, no comma before the body, a lone base64
  // character that carries 6 bits and so not one whole byte, and a scheme other than data.
  for (const char* bad : {"data:text/plain;base64,@@@@", "data:text/plain", "data:;base64,A", "https://x/"})
    EXPECT_THROW(decode_data_url(bad), RequestError) << bad;
}

TEST(HttpRules, SchemesRefusalsAndChunks) {
  EXPECT_EQ(scheme_of("HTTPS://example.com"), "https");
  EXPECT_EQ(scheme_of("data:,x"), "data");
  EXPECT_EQ(scheme_of("/relative"), "");
  // A scheme has to begin with a letter, so this counts as having none, just like a relative path.
  EXPECT_EQ(scheme_of("1http://x"), "");
  EXPECT_EQ(scope_refusal("ftp://x/"), "url not allowed on the configured scope: ftp://x/");
  // The flag travels as one byte after the data: 0 for false, 1 for true. The explicit length of 3
  // keeps that trailing NUL in the expected string.
  EXPECT_EQ(body_chunk("ab", false), std::string("ab\0", 3));
  EXPECT_EQ(body_chunk("", true), std::string("\1", 1));
  // The page's inlineBody, capped at 64 KiB; nothing for none, 0 or less.
  EXPECT_EQ(inline_body_limit(std::nullopt), 0u);
  EXPECT_EQ(inline_body_limit(0), 0u);
  EXPECT_EQ(inline_body_limit(-5), 0u);
  EXPECT_EQ(inline_body_limit(100), 100u);
  EXPECT_EQ(inline_body_limit(10'000'000), 65536u);
  // Read with the head: a declared length within the limit only.
  EXPECT_TRUE(reads_body_with_head(0, 65536));
  EXPECT_TRUE(reads_body_with_head(65536, 65536));
  EXPECT_FALSE(reads_body_with_head(65537, 65536));
  EXPECT_FALSE(reads_body_with_head(std::nullopt, 65536));  // chunked or until close: streamed
  EXPECT_FALSE(reads_body_with_head(10, 0));               // not asked for
}

// A read without a number goes ahead at once. With next at 3, read 3 goes, read 2 is refused as
// already past, and a read may wait while it is at most max_reads_ahead in front; one further is
// refused, which bounds how far ahead waiting reads can be.
TEST(HttpBodyReads, TurnsFollowTheNumbers) {
  struct Case {
    std::uint64_t next;
    std::optional<std::uint64_t> seq;
    ReadTurn turn;
  };
  const Case cases[] = {
      {0, std::nullopt, ReadTurn::go}, {5, std::nullopt, ReadTurn::go}, {0, 0, ReadTurn::go},
      {3, 3, ReadTurn::go},            {0, 1, ReadTurn::wait},          {3, 3 + max_reads_ahead, ReadTurn::wait},
      {3, 2, ReadTurn::refuse},        {3, 4 + max_reads_ahead, ReadTurn::refuse},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_turn(c.next, c.seq), c.turn) << c.next << " " << (c.seq ? std::to_string(*c.seq) : "none");
}

// Reads picked up in reverse order are still served in their numbered order,
// one at a time; closing the queue turns away the reads still waiting.
TEST(HttpBodyReads, QueueServesInOrderAndCloseWakesWaiters) {
  ReadQueue queue;
  std::mutex mutex;
  std::vector<int> served;
  // Readers that hold a turn right now, guarded by the mutex like `served` and `overlapped`.
  int inside = 0;
  bool overlapped = false;
  std::vector<std::thread> readers;
  for (int seq = 7; seq >= 0; --seq)
    readers.emplace_back([&, seq] {
      // The turn is held until the lambda returns. Locals are destroyed in reverse order, so
      // `inside` is lowered and the mutex released before the turn passes on; otherwise the next
      // reader could still see the old count and report an overlap.
      auto turn = queue.wait_for_turn(static_cast<std::uint64_t>(seq));
      {
        std::lock_guard lock(mutex);
        overlapped = overlapped || inside++ > 0;
        served.push_back(seq);
      }
      // Keeps the turn while the mutex is free, so that a second reader let in too early would
      // have time to show itself.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      std::lock_guard lock(mutex);
      --inside;
    });
  for (auto& t : readers) t.join();
  EXPECT_EQ(served, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_FALSE(overlapped);
  // Reads 0 to 7 are done, so the next number is 8 and 3 lies behind it.
  EXPECT_THROW(queue.wait_for_turn(3), RequestError);  // already served

  // Read 9 waits for read 8, which never comes: closing wakes it with an error.
  std::atomic<int> outcome{0};
  std::thread waiting([&] {
    try {
      queue.wait_for_turn(9);
      outcome = 1;
    } catch (const RequestError&) {
      outcome = 2;
    }
  });
  // Gives the thread time to reach its wait, so that closing has a waiter to wake.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(outcome.load(), 0);
  queue.close();
  waiting.join();
  EXPECT_EQ(outcome.load(), 2);
  // Read 8 would have been next, and a read without a number never waits for others; after
  // closing, both are refused all the same.
  EXPECT_THROW(queue.wait_for_turn(8), RequestError);
  EXPECT_THROW(queue.wait_for_turn(std::nullopt), RequestError);
}

// ---- Cookie file ----------------------------------------------------------------

namespace {

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    char tmpl[] = "/tmp/pavoli-cookies-XXXXXX";
    // The call fills in the X characters in place, so the template must be a writable array and
    // not a string literal.
    path = g_mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Gives the raw bytes, or an empty string when the file cannot be opened.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Holds one element, the complete header, or is empty when no cookie applies, so tests can tell
// the two apart. TRUE asks on behalf of an HTTP request, which includes HttpOnly cookies. The
// returned string belongs to the caller and is freed here.
std::vector<std::string> cookie_header(SoupCookieJar* jar, const char* url) {
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  char* header = soup_cookie_jar_get_cookies(jar, uri, TRUE);
  g_uri_unref(uri);
  std::vector<std::string> out;
  if (header) {
    out.emplace_back(header);
    g_free(header);
  }
  return out;
}

// Takes the text of a Set-Cookie header, so attributes such as Max-Age take effect in the jar.
void set_cookie(SoupCookieJar* jar, const char* url, const char* header) {
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, nullptr);
  soup_cookie_jar_set_cookie(jar, uri, header);
  g_uri_unref(uri);
}

} // namespace

TEST(CookieFile, RoundTripKeepsAttributesAndDropsExpired) {
  // The value holds a space and a semicolon, the character that separates cookies in a header, so
  // the file format has to carry it intact. The lifetime is 3600 seconds; the -1 below makes a
  // session cookie without an expiry.
  CookiePtr persistent(soup_cookie_new("token", "a b;c", "example.com", "/api", 3600));
  soup_cookie_set_secure(persistent.get(), TRUE);
  soup_cookie_set_http_only(persistent.get(), TRUE);
  soup_cookie_set_same_site_policy(persistent.get(), SOUP_SAME_SITE_POLICY_STRICT);
  CookiePtr session(soup_cookie_new("s", "1", ".example.com", "/", -1));
  const std::string text = serialize_cookies({persistent.get(), session.get()});

  // Microseconds to whole seconds, the unit parse_cookies compares expiry times in.
  const std::int64_t now = g_get_real_time() / G_USEC_PER_SEC;
  std::vector<CookiePtr> back = parse_cookies(text, now);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_STREQ(soup_cookie_get_value(back[0].get()), "a b;c");
  EXPECT_STREQ(soup_cookie_get_path(back[0].get()), "/api");
  EXPECT_TRUE(soup_cookie_get_secure(back[0].get()));
  EXPECT_TRUE(soup_cookie_get_http_only(back[0].get()));
  EXPECT_EQ(soup_cookie_get_same_site_policy(back[0].get()), SOUP_SAME_SITE_POLICY_STRICT);
  EXPECT_EQ(soup_cookie_get_expires(back[1].get()), nullptr);  // still a session cookie

  // The lifetime of 3600 seconds has run out 7200 seconds later; the session cookie has no expiry
  // and is the one left.
  EXPECT_TRUE(parse_cookies(text, now + 7200).size() == 1);  // the persistent one has expired by then
  // A flag that is not a boolean makes its entry malformed (it used to throw out of the reader).
  for (const char* bad : {"", "garbage", "{\"a\":1}", "[1,2", "[{\"name\":1}]", "[{\"domain\":\"\",\"path\":\"/\","
                                                                                   "\"name\":\"a\",\"value\":\"b\"}]",
                          "[{\"domain\":\"a\",\"path\":\"/\",\"name\":\"n\",\"value\":\"v\",\"secure\":\"soon\"}]",
                          "[{\"domain\":\"a\",\"path\":\"/\",\"name\":\"n\",\"value\":\"v\",\"httpOnly\":1}]"})
    EXPECT_TRUE(parse_cookies(bad, now).empty()) << bad;
}

TEST(CookieFile, StoreCreatesWritesAndReloads) {
  TempDir dir;
  // The folder in between does not exist yet either, so the store has to create it along with the
  // file.
  const auto file = dir.path / "com.pavoli.kids" / ".cookies";
  {
    shell::http::CookieStore store(file);
    EXPECT_TRUE(std::filesystem::exists(file));  // created when missing
    EXPECT_EQ(read_file(file), "[]\n");
    set_cookie(store.jar(), "http://127.0.0.1:9/a", "kid=bean; Max-Age=3600");
    set_cookie(store.jar(), "http://127.0.0.1:9/a", "visit=1");
    // The file is read only once the writes are reported finished. Parsing with a time of 0 then
    // keeps entries from counting as expired, so the count shows what was written.
    EXPECT_TRUE(store.wait_for_writes(std::chrono::seconds(10)));
    // Written whole: the file parses and holds both cookies.
    EXPECT_EQ(parse_cookies(read_file(file), 0).size(), 2u);
  }
  // The first store is gone by now, so what this jar holds came from the file, the session cookie
  // "visit" included.
  shell::http::CookieStore again(file);
  const auto sent = cookie_header(again.jar(), "http://127.0.0.1:9/a");
  // Both cookies share one header, hence a single element.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_NE(sent[0].find("kid=bean"), std::string::npos);
  EXPECT_NE(sent[0].find("visit=1"), std::string::npos);
  // No temporary files are left beside it.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(file.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(CookieFile, UnreadableFileMeansAnEmptyJar) {
  TempDir dir;
  const auto file = dir.path / ".cookies";
  // The temporary stream closes at the end of the statement, so the broken text is on disk before
  // the store opens it.
  std::ofstream(file) << "[{\"domain\": \"127.0.0.1\", \"pa";  // torn
  shell::http::CookieStore store(file);
  EXPECT_TRUE(cookie_header(store.jar(), "http://127.0.0.1/").empty());
  set_cookie(store.jar(), "http://127.0.0.1/", "a=1; Max-Age=60");
  EXPECT_TRUE(store.wait_for_writes(std::chrono::seconds(10)));
  // The write replaced the broken text with a list that parses, holding just the new cookie.
  EXPECT_EQ(parse_cookies(read_file(file), 0).size(), 1u);
}
