// Page-scheme paths and the local-file scheme: a request URI resolved against
// a small packed table, and a local-file URI resolved against a scope on disk
// that has links pointing out of it. Nothing outside the scope is ever served.
#include "assets/local_files.h"
#include "assets/page_policy.h"
#include "assets/page_request.h"
#include "fuzz_input.h"

#include <brotli/encode.h>
#include <filesystem>
#include <fstream>
#include <glib.h>

namespace stdfs = std::filesystem;
using namespace shell;

namespace {

std::string compress(std::string_view text) {
  std::string out(BrotliEncoderMaxCompressedSize(text.size()) + 16, '\0');
  // n goes in as the room in the buffer and comes back as the number of bytes written; the resize
  // below cuts the buffer to that length.
  std::size_t n = out.size();
  if (!BrotliEncoderCompress(1, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                             reinterpret_cast<const std::uint8_t*>(text.data()), &n,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    fuzz::fail("brotli");
  out.resize(n);
  return out;
}

struct Fixture {
  std::vector<std::pair<std::string, std::string>> files = {
      {"/assets/app.js", "console.log(1)"},
      {"/docs/index.html", "<p>docs</p>"},
      {"/index.html", "<script nonce=\"__SHELL_SCRIPT_NONCE__\"></script><style nonce=\"__SHELL_STYLE_NONCE__\"></style>"},
      {"/space name.json", "{}"},
  };
  std::vector<std::string> compressed;
  std::vector<AssetEntry> entries;
  stdfs::path root;  // scratch: scope/ (served) and outside/ (never served)
  LocalFileScope scope;
  stdfs::path outside;

  Fixture() {
    for (const auto& [path, body] : files) compressed.push_back(compress(body));
    // Entry i joins path i, its compressed body and its plain size, so "/assets/app.js" gets 14
    // for "console.log(1)". The loop above must have filled compressed first.
    for (std::size_t i = 0; i < files.size(); ++i) entries.push_back({files[i].first, compressed[i], files[i].second.size(), {}});
    gchar* dir = g_dir_make_tmp("pavoli-fuzz-local-XXXXXX", nullptr);
    if (!dir) fuzz::fail("scratch folder");
    // The temporary folder may itself be reached through a link; the canonical form lets inside()
    // compare resolved paths by name alone.
    root = stdfs::canonical(dir);
    g_free(dir);
    stdfs::create_directories(root / "scope" / "sub");
    stdfs::create_directories(root / "outside");
    std::ofstream(root / "scope" / "a.txt") << "a";
    std::ofstream(root / "scope" / "sub" / "b.txt") << "b";
    std::ofstream(root / "outside" / "secret.txt") << "secret";
    // A relative link target counts from the link's own folder: from scope/,
    // "../outside/secret.txt" leads out, while "sub" below stays within, so links of both kinds
    // can be requested.
    stdfs::create_symlink("../outside/secret.txt", root / "scope" / "file-link");
    stdfs::create_directory_symlink("../outside", root / "scope" / "dir-link");
    stdfs::create_directory_symlink("sub", root / "scope" / "inner-link");
    scope.roots = {root / "scope"};
    outside = root / "outside";
  }
  ~Fixture() {
    // The error_code overload keeps a failed removal from throwing out of the destructor. Links
    // are removed, not followed.
    std::error_code ignored;
    stdfs::remove_all(root, ignored);
  }
};

// Compares names only and resolves no links. With folder /t/scope, /t/scope/a.txt gives "a.txt"
// and is inside; /t/outside/secret.txt gives "../outside/secret.txt" and is not. Paths that cannot
// be related give an empty result and count as outside.
bool inside(const stdfs::path& file, const stdfs::path& folder) {
  const auto rel = file.lexically_relative(folder);
  return !rel.empty() && *rel.begin() != "..";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Static, so the scratch folder is made once per process and shared by the inputs; its
  // destructor clears it at a normal exit.
  static Fixture fixture;
  static const PagePolicy policy = page_policy({"api.test", "media.test", "down.test", "up.test", "up2.test"});
  const std::string_view uri = fuzz::text(data, size);

  const AssetTable table(fixture.entries, {});
  const std::string path = page::request_path(uri);
  fuzz::check(path.find('\0') == std::string::npos, "a page path with a NUL byte");
  fuzz::check(page::resolve_asset(table, path) != nullptr, "no entry page");
  // The number source restarts at 1 for each input, so a repeated input is answered with the same
  // numbers.
  std::uint64_t counter = 1;
  const page::PageResponse response = page::answer(table, policy, uri, [&] { return counter++; });
  fuzz::check(response.status == 200, "the page scheme did not answer 200");

  // "/x" stands for the scratch folder's "/x"; anything else is taken as it is.
  const std::string local = !uri.empty() && uri.front() == '/' ? fixture.root.string() + std::string(uri) : std::string(uri);
  // A uri of "/scope/a.txt" arrives here as the scratch root followed by that text, because an
  // input cannot know the folder's random name.
  const LocalFileDecision decision = resolve_local_file(local, fixture.scope);
  if (decision) {
    fuzz::check(inside(*decision.file, fixture.scope.roots[0]), "a local file outside the scope was served");
    fuzz::check(!inside(*decision.file, fixture.outside), "a file behind a link out of the scope was served");
  }
  return 0;
}
