// family-service --settings FILE --data DIR --listen HOST:PORT [--demo]
//                [--token-ttl SECONDS] [--upload-ttl SECONDS] [--header-timeout SECONDS] [--send-timeout SECONDS]
// family-service import ... (see import_command.h)
#include "app/demo.h"
#include "app/import_command.h"
#include "http/server.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char* kUsage =
    "usage: family-service --settings FILE --data DIR --listen HOST:PORT [--demo]\n"
    "                      [--token-ttl SECONDS] [--upload-ttl SECONDS] [--header-timeout SECONDS]\n"
    "                      [--send-timeout SECONDS] [--nonce-memory COUNT]\n"
    "  --settings FILE     deployment settings (KEY=VALUE lines)\n"
    "  --data DIR          data directory (database, media, uploads); created when missing\n"
    "  --listen HOST:PORT  address to listen on, e.g. 127.0.0.1:8787\n"
    "  --demo              make the demo family and demo media if missing, and print the demo passcode\n"
    "  --token-ttl S       lifetime of family tokens in seconds (default 30 days)\n"
    "  --upload-ttl S      lifetime of snapshot upload tickets in seconds (default 3600)\n"
    "  --header-timeout S  time a connection has to send a request's headers (default 15)\n"
    "  --send-timeout S    time a connection may take nothing of an answer before it is closed (default 30)\n"
    "  --nonce-memory N    request nonces kept in all (default 1000000; a family may hold a 64th)\n"
    "       family-service import --help   adds a family's own videos, songs or picture books\n";

int fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "family-service: %s\n", message.c_str());
  return status;
}

bool parseSeconds(const char* text, std::int64_t& ms) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (!text[0] || *end || v <= 0 || v > 10LL * 365 * 24 * 3600) return false;
  ms = v * 1000;
  return true;
}

// Takes all the open files the system allows the service (its soft limit up to the hard
// one): every connection holds one.
void raiseOpenFileLimit() {
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
  files.rlim_cur = files.rlim_max == RLIM_INFINITY ? 1u << 20 : files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0)
    std::fprintf(stderr, "family-service: cannot raise the open-file limit: %s\n", g_strerror(errno));
}

// The data directory must exist (or be creatable) and be writable.
bool prepareDataDir(const fs::DataPaths& paths, std::string& error) {
  GStatBuf st;
  if (g_stat(paths.root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    error = "data directory " + paths.root + " is not a directory";
    return false;
  }
  if (g_mkdir_with_parents(paths.root.c_str(), 0700) != 0) {
    error = "cannot create data directory " + paths.root + ": " + g_strerror(errno);
    return false;
  }
  if (g_access(paths.root.c_str(), W_OK | X_OK) != 0) {
    error = "data directory " + paths.root + " is not writable";
    return false;
  }
  for (const auto* dir : {&paths.media, &paths.uploads, &paths.releases}) {
    if (g_mkdir_with_parents(dir->c_str(), 0700) != 0) {
      error = "cannot create " + *dir + ": " + g_strerror(errno);
      return false;
    }
  }
  return true;
}

// The key under which passcodes are hashed; made once per data directory.
bool loadPasscodeKey(const std::string& path, std::string& key, std::string& error) {
  char* raw = nullptr;
  gsize length = 0;
  if (g_file_get_contents(path.c_str(), &raw, &length, nullptr)) {
    fs::GCharPtr text(raw);
    key.assign(text.get(), length);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    if (key.size() != 64) {
      error = path + " is damaged (expected 64 hexadecimal digits)";
      return false;
    }
    return true;
  }
  key = fs::randomHex(32);
  fs::GErrorOut err;
  std::string text = key + "\n";
  if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, err.out())) {
    error = "cannot write " + path + ": " + err.message();
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "import") == 0) return fs::runImportCommand(argc - 1, argv + 1);
  std::string settingsPath, dataDir, listenText;
  bool demo = false;
  fs::ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](const char* name) -> const char* {
      if (i + 1 >= argc) return nullptr;
      (void)name;
      return argv[++i];
    };
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "--demo") {
      demo = true;
    } else if (a == "--settings" || a == "--data" || a == "--listen" || a == "--token-ttl" || a == "--upload-ttl" ||
               a == "--header-timeout" || a == "--send-timeout" || a == "--nonce-memory") {
      const char* v = value(a.c_str());
      if (!v) return fail(a + " needs a value\n" + kUsage, 2);
      if (a == "--settings") settingsPath = v;
      else if (a == "--data") dataDir = v;
      else if (a == "--listen") listenText = v;
      else if (a == "--token-ttl" && !parseSeconds(v, options.tokenTtlMs)) return fail("bad --token-ttl: " + std::string(v), 2);
      else if (a == "--upload-ttl" && !parseSeconds(v, options.uploadTtlMs)) return fail("bad --upload-ttl: " + std::string(v), 2);
      else if (a == "--header-timeout" && !parseSeconds(v, options.headerTimeoutMs))
        return fail("bad --header-timeout: " + std::string(v), 2);
      else if (a == "--send-timeout" && !parseSeconds(v, options.sendTimeoutMs))
        return fail("bad --send-timeout: " + std::string(v), 2);
      else if (a == "--nonce-memory") {
        char* end = nullptr;
        long long n = std::strtoll(v, &end, 10);
        if (!v[0] || *end || n < 64 || n > 1'000'000'000) return fail("bad --nonce-memory: " + std::string(v), 2);
        options.nonceMemory = static_cast<std::size_t>(n);
      }
    } else {
      return fail("unknown argument " + a + "\n" + kUsage, 2);
    }
  }
  if (settingsPath.empty() || dataDir.empty() || listenText.empty())
    return fail(std::string("--settings, --data and --listen are required\n") + kUsage, 2);
  auto listen = fs::parseListenAddress(listenText);
  if (!listen) return fail("bad --listen address " + listenText + " (expected HOST:PORT)", 2);

  auto loaded = fs::loadSettingsFile(settingsPath);
  if (!loaded.settings) return fail(loaded.error);

  raiseOpenFileLimit();
  fs::DataPaths paths = fs::DataPaths::under(dataDir);
  std::string error;
  if (!prepareDataDir(paths, error)) return fail(error);
  if (int removed = fs::removeLeftoverUploads(paths.uploads))
    std::fprintf(stderr, "family-service: removed %d unfinished upload file(s)\n", removed);
  std::string passcodeKey;
  if (!loadPasscodeKey(paths.secretKey, passcodeKey, error)) return fail(error);

  try {
    fs::Store store(paths.database);
    fs::FamilyService service(*loaded.settings, paths, store, passcodeKey, options);
    if (!service.listen(*listen, error)) return fail(error);

    auto hash = [&service](const std::string& passcode) { return service.passcodeHash(passcode); };
    std::optional<std::string> passcode;
    if (demo) {
      gint64 started = g_get_monotonic_time();
      if (!fs::ensureDemoContent(store, paths, hash, error)) return fail("cannot make the demo content: " + error);
      double seconds = (g_get_monotonic_time() - started) / 1e6;
      if (seconds > 0.5) std::fprintf(stderr, "family-service: demo content made in %.1f s\n", seconds);
      passcode = fs::refreshDemoPasscode(store, hash);
    }

    std::string base = "http://" + (listen->host.find(':') != std::string::npos ? "[" + listen->host + "]" : listen->host) +
                       ":" + std::to_string(listen->port);
    std::printf("family-service listening on %s\n", base.c_str());
    if (demo) {
      if (passcode) std::printf("demo passcode: %s\n", passcode->c_str());
      else std::printf("demo passcode: unchanged (a parent has set it on the parents' page)\n");
    }
    std::printf("parents' page: %s%s (any user name; the password is PAVOLI_PARENT_PASSWORD in %s)\n", base.c_str(),
                fs::kParentsPage, settingsPath.c_str());
    std::fflush(stdout);

    fs::GUniquePtr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
    auto quit = +[](gpointer data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, quit, loop.get());
    g_unix_signal_add(SIGTERM, quit, loop.get());
    g_main_loop_run(loop.get());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
