/*
 * Tests the road from a page URI to the answer sent back, and the packer that builds the table
 * behind it. `FixtureTable` gives the page tests a small table in memory, so paths, nonces and
 * policies can be checked against exact text. The packer tests run on literal HTML and a scratch
 * folder, and the last group compares the table linked into this binary with the page build on
 * disk. Script hashes are recomputed through GLib, so a mistake in the packer's own hashing can't
 * confirm itself. `counter_state` is shared by the tests, so one that expects exact nonces has to
 * reset it first.
 */
#include "assets/asset_table.h"
#include "assets/page_request.h"
#include "build/page_packer.h"

#include <brotli/encode.h>
#include <filesystem>
#include <fstream>
#include <glib.h>
#include <gtest/gtest.h>
#include <iterator>
#include <regex>
#include <set>

using namespace shell;
namespace fs = std::filesystem;

namespace {

// The buffer starts at Brotli's worst-case size. `size` goes in as that capacity and comes back as
// the length written, which the final resize trims to.
std::string compress(std::string_view bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 16, '\0');
  size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                        reinterpret_cast<const uint8_t*>(bytes.data()), &size, reinterpret_cast<uint8_t*>(out.data()));
  out.resize(size);
  return out;
}

// A file that can't be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller and not as an exception.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// SHA-256 through GLib, independent of the packer's libsodium.
std::string glib_hash_source(std::string_view bytes) {
  GChecksum* sum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(sum, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  guint8 digest[32];
  // GLib reads `len` as the room in `digest` and then writes back the number of bytes stored, so
  // it must be set before the call.
  gsize len = sizeof digest;
  g_checksum_get_digest(sum, digest, &len);
  g_checksum_free(sum);
  gchar* b64 = g_base64_encode(digest, len);
  std::string out = std::string("'sha256-") + b64 + "'";
  g_free(b64);
  return out;
}

const std::string_view fixture_inline[] = {"'sha256-inline='"};
const std::string_view fixture_hashes[] = {"'sha256-global='"};

// A small table with the shapes that matter for path resolution.
struct FixtureTable {
  // The font body has NUL bytes, so its length is given outright: 4 header bytes and 12 of text
  // make 16. Without it the string would end before its first byte.
  std::vector<std::pair<std::string, std::string>> files{
      {"/about.html", "<p>about</p>"},
      {"/assets/app.js", "console.log(1)"},
      {"/assets/app.css", "body{}"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/fonts/Font.ttf", std::string("\x00\x01\x00\x00rest-of-font", 16)},
      {"/index.html",
       "<style nonce=\"__SHELL_STYLE_NONCE__\"></style><script nonce=\"__SHELL_SCRIPT_NONCE__\"></script>"
       "<style nonce=\"__SHELL_STYLE_NONCE__\"></style><p>entry</p>"},
      {"/models/shard1", "binary\x01\x02"},
      {"/space name.json", "{}"},
  };
  std::vector<std::string> compressed;
  std::vector<AssetEntry> entries;
  FixtureTable() {
    // Puts the files in path order, which the list above doesn't quite have: "/assets/app.css"
    // moves ahead of "/assets/app.js".
    std::sort(files.begin(), files.end());
    // Every body is compressed before the first entry is built, so growth of `compressed` can't
    // move a string that an entry already refers to.
    for (const auto& [path, body] : files) compressed.push_back(compress(body));
    // `files` and `compressed` share an index, so neither may be reordered from here on. The third
    // value is the size before compression, and the entry page alone gets inline script hashes.
    for (std::size_t i = 0; i < files.size(); ++i)
      entries.push_back({files[i].first, compressed[i], files[i].second.size(),
                         files[i].first == "/index.html" ? std::span<const std::string_view>(fixture_inline)
                                                         : std::span<const std::string_view>{}});
  }
  AssetTable table() const { return AssetTable(entries, fixture_hashes); }
};

// Predictable nonces: each call returns the current value and then steps it, so after a reset to
// 1000 the calls give 1000, 1001, 1002.
std::uint64_t counter_state = 1000;
std::uint64_t counting_random() { return counter_state++; }

} // namespace

// Query and fragment are dropped, and one trailing slash goes, so "docs//" keeps its other one. A
// broken escape or an encoded NUL empties the whole path, which then resolves to the entry page.
TEST(PageRequest, PathIsNormalised) {
  const std::pair<const char*, const char*> cases[] = {
      {"pavoli://localhost/", ""},
      {"pavoli://localhost", ""},
      {"pavoli://localhost/index.html", "index.html"},
      {"pavoli://localhost/assets/app.js?v=3#x", "assets/app.js"},
      {"pavoli://localhost/docs/", "docs"},
      {"pavoli://localhost/docs//", "docs/"},
      {"pavoli://localhost/space%20name.json", "space name.json"},
      {"pavoli://localhost/#/login", ""},
      {"pavoli://localhost/bad%zzescape", ""},
      {"pavoli://localhost/nul%00byte", ""},
      {"/plain/path", "plain/path"},
  };
  for (const auto& [uri, path] : cases) EXPECT_EQ(page::request_path(uri), path) << uri;
}

// The expected keys cover an exact file, the path with ".html" added ("about"), and a folder's
// index page ("docs"). Anything else gets the entry page, including client-side routes, a missing
// script, a folder with no index and a path with "..".
TEST(PageRequest, ResolutionFallsBackToTheEntryPage) {
  FixtureTable f;
  const AssetTable t = f.table();
  const std::pair<const char*, const char*> cases[] = {
      {"", "/index.html"},
      {"index.html", "/index.html"},
      {"assets/app.js", "/assets/app.js"},
      {"about", "/about.html"},
      {"docs", "/docs/index.html"},
      {"space name.json", "/space name.json"},
      {"login", "/index.html"},
      {"collection/some-slug", "/index.html"},
      {"assets/missing.js", "/index.html"},
      {"assets", "/index.html"},
      {"../etc/passwd", "/index.html"},
  };
  for (const auto& [path, key] : cases) {
    const AssetEntry* e = page::resolve_asset(t, path);
    ASSERT_NE(e, nullptr) << path;
    EXPECT_EQ(e->path, key) << path;
  }
  // With no entry page to fall back on, the lookup gives null, so callers have to check for it.
  const AssetTable empty({}, {});
  EXPECT_EQ(page::resolve_asset(empty, "index.html"), nullptr);
}

// Nonces come back grouped by kind, in the order their placeholders appear. The unknown token
// "__SHELL_X__" must stay in the text.
TEST(PageRequest, EachPlaceholderGetsItsOwnNonce) {
  std::string html = "a __SHELL_STYLE_NONCE__ b __SHELL_SCRIPT_NONCE__ c __SHELL_STYLE_NONCE__ __SHELL_X__ "
                     "__SHELL_STYLE_NONCE__";
  const auto nonces = page::replace_nonce_placeholders(html, page::system_random_u64);
  ASSERT_EQ(nonces.style.size(), 3u);
  ASSERT_EQ(nonces.script.size(), 1u);
  std::set<std::string> all(nonces.style.begin(), nonces.style.end());
  all.insert(nonces.script.begin(), nonces.script.end());
  EXPECT_EQ(all.size(), 4u);
  // Twenty digits are enough for the largest 64-bit value, 18446744073709551615.
  for (const auto& n : all) EXPECT_TRUE(std::regex_match(n, std::regex("[0-9]{1,20}"))) << n;
  EXPECT_EQ(html, "a " + nonces.style[0] + " b " + nonces.script[0] + " c " + nonces.style[1] + " __SHELL_X__ " +
                      nonces.style[2]);

  std::string none = "no placeholders here";
  EXPECT_TRUE(page::replace_nonce_placeholders(none, page::system_random_u64).style.empty());
  EXPECT_EQ(none, "no placeholders here");
}

// Random draws could fail this by chance, but a repeat among 1000 values of 64 bits has odds of
// about 3 in 10^14. The set is ordered, so its last element is the largest draw.
TEST(PageRequest, SystemNoncesDifferBetweenLoads) {
  std::set<std::uint64_t> seen;
  for (int i = 0; i < 1000; ++i) seen.insert(page::system_random_u64());
  EXPECT_EQ(seen.size(), 1000u);
  // 64 random bits: large values occur.
  EXPECT_GT(*seen.rbegin(), std::uint64_t(1) << 60);
}

// Font signatures in the body count as well as the extension: "renamed.bin" is still a TrueType
// font. The `sv` suffix keeps the NUL bytes, since a plain literal would become an empty view
// here.
TEST(PageRequest, ContentTypes) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view key, body, type;
  } cases[] = {
      {"/index.html", "<!doctype html>", "text/html"},
      {"/assets/a.js", "export{}", "text/javascript"},
      {"/assets/a.css", "body{}", "text/css"},
      {"/models/m.json", "[]", "application/json"},
      {"/models/m.json", "true", "application/json"},
      {"/fonts/ZCOOLKuaiLe-Regular.ttf", "\x00\x01\x00\x00\x00\x10"sv, "font/ttf"},
      {"/fonts/renamed.bin", "\x00\x01\x00\x00\x00\x10"sv, "font/ttf"},
      {"/fonts/x", "OTTO....", "font/otf"},
      {"/fonts/x.woff2", "wOF2....", "font/woff2"},
      {"/fonts/x.woff", "wOFF....", "font/woff"},
      {"/models/tiny_face_detector_model-shard1", "\x12\x34", "application/octet-stream"},
      {"/img/a.png", "\x89PNG", "image/png"},
  };
  for (const auto& c : cases) EXPECT_EQ(page::content_type(c.key, c.body), c.type) << c.key;
}

TEST(PageRequest, HtmlAnswerCarriesPolicyWithItsNonces) {
  FixtureTable f;
  const AssetTable t = f.table();
  const PagePolicy policy{{{"script-src", {"'self'"}}, {"style-src", {"'self'", "'unsafe-inline'"}}}};
  // Other tests may have advanced the counter, and the exact nonces below depend on this start.
  counter_state = 1000;
  const auto r = page::answer(t, policy, "pavoli://localhost/some/route", counting_random);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "text/html");
  EXPECT_EQ(r.allow_origin, "pavoli://localhost");
  EXPECT_EQ(r.body, "<style nonce=\"1000\"></style><script nonce=\"1001\"></script><style nonce=\"1002\"></style>"
                    "<p>entry</p>");
  ASSERT_TRUE(r.content_security_policy);
  // In script-src the configured sources come first, then the nonce, the table-wide hashes and the
  // entry's own. The style directive gets its two nonces, 1000 and 1002, but no script hashes.
  EXPECT_EQ(*r.content_security_policy,
            "script-src 'self' 'nonce-1001' 'sha256-global=' 'sha256-inline='; "
            "style-src 'self' 'unsafe-inline' 'nonce-1000' 'nonce-1002'");
}

// The policy header goes with HTML: the font has none, while the about page has one even though
// the configured policy is empty. No counter reset is needed, as no nonce value is compared.
TEST(PageRequest, OtherFilesAreServedAsTheyAre) {
  FixtureTable f;
  const AssetTable t = f.table();
  const auto font = page::answer(t, {}, "pavoli://localhost/fonts/Font.ttf", counting_random);
  EXPECT_EQ(font.body, std::string("\x00\x01\x00\x00rest-of-font", 16));
  EXPECT_EQ(font.content_type, "font/ttf");
  EXPECT_FALSE(font.content_security_policy);
  EXPECT_EQ(font.allow_origin, "pavoli://localhost");
  const auto html = page::answer(t, {}, "pavoli://localhost/about", counting_random);
  EXPECT_EQ(html.body, "<p>about</p>");
  EXPECT_TRUE(html.content_security_policy);
}

// Commented-out scripts, those with `src` in either quote style or letter case, and the
// `<scripts>` element are skipped. `data-src` doesn't count as `src`, a ">" inside a quoted
// attribute doesn't end the tag, and an empty script still counts.
TEST(PagePacker, InlineScriptsAreFoundExactly) {
  const std::string html =
      "<html><head><!-- <script>commented()</script> -->\n"
      "<script src=\"/a.js\"></script><SCRIPT type=\"module\" crossorigin src='/b.js'></SCRIPT>\n"
      "<script data-src=\"x\" title=\"a > b\">\n      window.tvChecked = true;\n    </script>"
      "<scripts>not a script</scripts><script></script>"
      "<script>var a = '</scr' + 'ipt>';</Script ></head></html>";
  const auto scripts = pack::inline_scripts(html);
  ASSERT_EQ(scripts.size(), 3u);
  // The whitespace around the code is kept, because a policy hash covers the exact text between
  // the tags.
  EXPECT_EQ(scripts[0], "\n      window.tvChecked = true;\n    ");
  EXPECT_EQ(scripts[1], "");
  // Hashes computed independently (openssl dgst -sha256 -binary | base64).
  EXPECT_EQ(pack::csp_hash_source(scripts[0]), "'sha256-sC7QHPxk8/Tyh2IDEfj5el6KDPlMbbvTOVEQ4NlIHoM='");
  EXPECT_EQ(pack::csp_hash_source(scripts[1]), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  EXPECT_EQ(pack::csp_hash_source(scripts[2]), "'sha256-9bG65m/A4e0LRXFXwY0StcXkDZQ5HuDGPOZBcE/ewb4='");
  EXPECT_THROW(pack::inline_scripts("<script>never closed"), std::runtime_error);
}

TEST(PagePacker, EmittedTableRoundTrips) {
  // The process id keeps test processes running at the same time out of each other's folder.
  const fs::path dir = fs::temp_directory_path() / ("pavoli-pack-" + std::to_string(::getpid()));
  fs::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<script>go()</script>";
  std::ofstream(dir / "assets" / "b.js") << "b";
  std::ofstream(dir / "assets" / "a.js") << "a";
  const auto page = pack::pack_folder(dir);
  // Removed before the first assertion, so a failed check leaves nothing behind. The steps below
  // work from `page` alone.
  fs::remove_all(dir);
  ASSERT_EQ(page.files.size(), 3u);
  EXPECT_EQ(page.files[0].path, "/assets/a.js");
  EXPECT_EQ(page.files[2].path, "/index.html");
  EXPECT_EQ(page.files[2].inline_script_hashes, std::vector<std::string>{glib_hash_source("go()")});
  // One hash for each of the two .js files. The inline script's hash is kept with its page
  // instead.
  EXPECT_EQ(page.script_hashes.size(), 2u);
  EXPECT_TRUE(std::is_sorted(page.script_hashes.begin(), page.script_hashes.end()));
  const std::string source = pack::emit_table(page);
  EXPECT_NE(source.find("const AssetTable& packed_assets()"), std::string::npos);
  EXPECT_NE(source.find(glib_hash_source("go()")), std::string::npos);
}

// The table compiled into this binary, against the page build it came from.
TEST(PackedAssets, EveryFileOfThePageBuildIsPackedUnchanged) {
  const fs::path out = PAVOLI_PAGE_OUT;
  const AssetTable& t = packed_assets();
  std::vector<std::string> js_hashes;
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    ++files;
    const std::string key = "/" + fs::relative(e.path(), out).generic_string();
    const AssetEntry* entry = t.find(key);
    ASSERT_NE(entry, nullptr) << key;
    const std::string bytes = read_file(e.path());
    EXPECT_EQ(decompress(*entry), bytes) << key;
    if (key.ends_with(".js")) js_hashes.push_back(glib_hash_source(bytes));
  }
  // The loop proves that each built file is packed; equal counts then rule out extra entries in
  // the table.
  EXPECT_EQ(t.entries().size(), files);
  // Directory iteration has no fixed order, so the hashes are sorted to match the table's. Two
  // scripts with the same bytes would give two equal hashes here, and the table must then hold
  // both.
  std::sort(js_hashes.begin(), js_hashes.end());
  EXPECT_EQ(std::vector<std::string>(t.script_hashes().begin(), t.script_hashes().end()), js_hashes);
}

TEST(PackedAssets, ModelShardAndFontAreServedByteIdentical) {
  const fs::path out = PAVOLI_PAGE_OUT;
  for (const char* key : {"/models/tiny_face_detector_model-shard1", "/fonts/ZCOOLKuaiLe-Regular.ttf",
                          "/models/tiny_face_detector_model-weights_manifest.json"}) {
    const auto r = page::answer(packed_assets(), {}, std::string("pavoli://localhost") + key, page::system_random_u64);
    // `relative_path()` strips the leading slash. Joining an absolute path to `out` would discard
    // `out` and read from the root of the file system.
    EXPECT_EQ(r.body, read_file(out / fs::path(key).relative_path())) << key;
  }
  EXPECT_EQ(page::answer(packed_assets(), {}, "pavoli://localhost/fonts/ZCOOLKuaiLe-Regular.ttf",
                         page::system_random_u64)
                .content_type,
            "font/ttf");
}

TEST(PackedAssets, EntryPageInlineScriptHashesMatch) {
  const std::string html = read_file(fs::path(PAVOLI_PAGE_OUT) / "index.html");
  const AssetEntry* entry = packed_assets().find("/index.html");
  ASSERT_NE(entry, nullptr);
  // Kept in document order, unlike the sorted table-wide script hashes, so the comparison also
  // checks the order of the entry's list.
  std::vector<std::string> expected;
  for (const auto& s : pack::inline_scripts(html)) expected.push_back(glib_hash_source(s));
  EXPECT_EQ(std::vector<std::string>(entry->inline_script_hashes.begin(), entry->inline_script_hashes.end()),
            expected);
  // Served with a fresh style nonce in place of the token, and the hashes in script-src.
  const auto r = page::answer(packed_assets(), page_policy(deployment_hosts_from_build()), "pavoli://localhost/",
                              page::system_random_u64);
  EXPECT_EQ(r.body.find("__SHELL_STYLE_NONCE__"), std::string::npos);
  for (const auto& h : expected) EXPECT_NE(r.content_security_policy->find(h), std::string::npos) << h;
}
