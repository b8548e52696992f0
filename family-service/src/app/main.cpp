// pavoli-family-service --settings FILE --data DIR --listen HOST:PORT... [--demo]
//                       [--token-ttl SECONDS] [--upload-ttl SECONDS] [--header-timeout SECONDS]
// pavoli-family-service family add ... / import ... (see family_command.h, import_command.h)
#include "app/demo.h"
#include "app/family_command.h"
#include "app/import_command.h"
#include "app/service_setup.h"
#include "http/server.h"

#include <glib-unix.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Replaced in main by the base name of argv[0]; this value stays when argv[0] is missing.
std::string program = "pavoli-family-service";

std::string usage() {
  const char* p = program.c_str();
  // As many spaces as the program name has bytes, so the second usage line starts under the
  // options of the first.
  std::string pad(program.size(), ' ');
  return std::string("用法 / usage:\n") +
         "  " + p + " --settings FILE --data DIR --listen HOST:PORT [--listen HOST:PORT ...] [--demo]\n" +
         "  " + pad + " [--token-ttl SECONDS] [--upload-ttl SECONDS] [--header-timeout SECONDS]\n" +
         "  " + p + " family add --help    在终端创建家庭 / create a family from a terminal\n" +
         "  " + p + " import --help        导入家里的视频、音乐或绘本 / import a family's own media\n"
         "\n"
         "  --settings FILE     部署设置（KEY=VALUE）/ deployment settings\n"
         "  --data DIR          数据文件夹（数据库、媒体、上传、证书），不存在时创建 / data folder, created when missing\n"
         "  --listen HOST:PORT  监听地址，可重复；127.0.0.1 用 http，其他地址用 https；0.0.0.0 表示本机每个地址\n"
         "                      address to listen on, repeatable; loopback speaks http, any other address https;\n"
         "                      0.0.0.0 means every address of the machine (one listener each);\n"
         "                      https://HOST:PORT 在该地址也用 https / speaks https there even on loopback\n"
         "  --demo              没有演示家庭和演示内容时生成，并打印演示口令 / make the demo family and media\n"
         "  --token-ttl S       家庭令牌有效期，秒（默认 30 天）/ family token lifetime (default 30 days)\n"
         "  --upload-ttl S      抓拍上传凭证有效期，秒（默认 3600）/ snapshot upload ticket lifetime\n"
         "  --header-timeout S  连接发送请求头的时限，秒（默认 15）/ time to send a request's headers\n";
}

int fail(const std::string& message, int status = 1) {
  std::fprintf(stderr, "%s: %s\n", program.c_str(), message.c_str());
  return status;
}

// Reads a whole number of seconds from 1 to ten years (315360000) and stores milliseconds: "3600"
// gives 3600000. "30s", an empty text and 0 are refused and leave ms as it was. A number too large
// for long long is clamped by strtoll and then fails the upper limit.
bool parseSeconds(const char* text, std::int64_t& ms) {
  char* end = nullptr;
  long long v = std::strtoll(text, &end, 10);
  if (!text[0] || *end || v <= 0 || v > 10LL * 365 * 24 * 3600) return false;
  ms = v * 1000;
  return true;
}

} // namespace

int main(int argc, char** argv) {
  if (argc > 0 && argv[0]) {
    fs::GCharPtr base(g_path_get_basename(argv[0]));
    program = base.get();
  }
  // Subcommands are recognised as the first argument alone, and get argv shifted by one so that
  // their own name is argv[0].
  if (argc > 1 && std::strcmp(argv[1], "import") == 0) return fs::runImportCommand(argc - 1, argv + 1);
  if (argc > 1 && std::strcmp(argv[1], "family") == 0) return fs::runFamilyCommand(program, argc - 1, argv + 1);
  std::string settingsPath, dataDir;
  std::vector<fs::ListenAddress> listens, httpsListens;
  bool demo = false;
  fs::ServiceOptions options;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Moves i on to the value, so the loop does not read it again as an option; null means the
    // option was the last word.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--help" || a == "-h") {
      std::fputs(usage().c_str(), stdout);
      return 0;
    } else if (a == "--demo") {
      demo = true;
    } else if (a == "--settings" || a == "--data" || a == "--listen" || a == "--token-ttl" || a == "--upload-ttl" ||
               a == "--header-timeout") {
      const char* v = value();
      if (!v) return fail(a + " 需要一个值\n" + usage(), 2);
      // In the chain below, a valid duration makes its own condition false and then matches none
      // of the later names, so nothing more happens; parseSeconds has already stored it in
      // options.
      if (a == "--settings") settingsPath = v;
      else if (a == "--data") dataDir = v;
      else if (a == "--listen") {
        std::string text = v;
        const bool https = text.rfind("https://", 0) == 0;
        auto listen = fs::parseListenAddress(https ? text.substr(8) : text);
        if (!listen) return fail("--listen 地址不对：" + text + "（应为 HOST:PORT）", 2);
        (https ? httpsListens : listens).push_back(*listen);
      } else if (a == "--token-ttl" && !parseSeconds(v, options.tokenTtlMs)) return fail("--token-ttl 不对：" + std::string(v), 2);
      else if (a == "--upload-ttl" && !parseSeconds(v, options.uploadTtlMs)) return fail("--upload-ttl 不对：" + std::string(v), 2);
      else if (a == "--header-timeout" && !parseSeconds(v, options.headerTimeoutMs))
        return fail("--header-timeout 不对：" + std::string(v), 2);
    } else {
      return fail("不认识的参数 " + a + "\n" + usage(), 2);
    }
  }
  if (settingsPath.empty() || dataDir.empty() || (listens.empty() && httpsListens.empty()))
    return fail("--settings、--data 和 --listen 都是必需的\n" + usage(), 2);

  auto loaded = fs::loadSettingsFile(settingsPath);
  if (!loaded.settings) return fail(loaded.error);

  fs::DataPaths paths = fs::DataPaths::under(dataDir);
  std::string error;
  // The data folder is prepared first because the uploads folder and the passcode key used next
  // lie under it.
  if (!fs::prepareDataDir(paths, error)) return fail(error);
  // Runs before this process listens, so none of its own uploads can be among the files removed.
  if (int removed = fs::removeLeftoverUploads(paths.uploads))
    std::fprintf(stderr, "%s: 删除了 %d 个未完成的上传文件\n", program.c_str(), removed);
  std::string passcodeKey;
  if (!fs::loadPasscodeKey(paths.secretKey, passcodeKey, error)) return fail(error);
  const auto machine = fs::machineAddresses();
  // Plain and https addresses are planned separately because the prefix is not kept in the parsed
  // address; both lists then join in one plan. The error is looked at after both calls.
  auto plan = fs::planListeners(listens, machine, error);
  for (auto l : fs::planListeners(httpsListens, machine, error)) {
    l.https = true;  // "https://127.0.0.1:PORT": https on loopback too
    plan.push_back(l);
  }
  if (!error.empty()) return fail(error, 2);
  if (plan.empty()) return fail("没有可以监听的地址", 2);

  try {
    // The store is declared before the service that uses it, so on leaving this block the service
    // is destroyed first.
    fs::Store store(paths.database);
    fs::FamilyService service(*loaded.settings, paths, store, passcodeKey, options);
    // One https listener is enough to need a certificate. The identity is made from the whole plan
    // and set before the first listen call; with plain http throughout, this step is skipped.
    bool needsTls = false;
    for (const auto& l : plan) needsTls = needsTls || l.https;
    if (needsTls) {
      auto identity = fs::serviceTlsIdentity(*loaded.settings, paths, plan, error);
      if (!identity) return fail(error);
      service.setTlsIdentity(std::move(*identity));
    }
    // One address that cannot be opened ends the start. This comes before the demo media is made,
    // so a port already in use shows up without waiting for that.
    for (const auto& l : plan)
      if (!service.listen(l, error)) return fail(error);

    auto hash = [&service](const std::string& passcode) { return service.passcodeHash(passcode); };
    std::optional<std::string> passcode;
    if (demo) {
      // The monotonic clock counts microseconds, so 2300000 becomes 2.3 seconds. The message is
      // left out up to half a second, as when the demo content already exists.
      gint64 started = g_get_monotonic_time();
      if (!fs::ensureDemoContent(store, paths, hash, error)) return fail("无法生成演示内容：" + error);
      double seconds = (g_get_monotonic_time() - started) / 1e6;
      if (seconds > 0.5) std::fprintf(stderr, "%s: 演示内容用了 %.1f 秒生成\n", program.c_str(), seconds);
      // Each start with --demo replaces the demo passcode until a parent chooses one; after that
      // the result is empty and the other message is printed below.
      passcode = fs::refreshDemoPasscode(store, hash);
    }

    for (const auto& l : plan) std::printf("%s 正在监听 %s\n", program.c_str(), l.origin().c_str());
    if (demo) {
      if (passcode) std::printf("演示口令：%s\n", passcode->c_str());
      else std::printf("演示口令：未改变（家长已在家长中心设置了口令）\n");
    }
    std::printf("家长中心：%s%s（用户名随意；密码是 %s 中的 PAVOLI_PARENT_PASSWORD）\n", plan.front().origin().c_str(),
                fs::kParentsPage, settingsPath.c_str());
    if (store.families().empty())
      std::printf("还没有家庭：在家长中心点“创建家庭”，或运行 %s family add --help\n", program.c_str());
    // Into a pipe or a log stdout is buffered in blocks, and the main loop below does not return
    // until a signal. Without this flush the addresses and the demo passcode could stay unseen
    // while the service runs.
    std::fflush(stdout);

    fs::GUniquePtr<GMainLoop> loop(g_main_loop_new(nullptr, FALSE));
    // The plus turns the lambda into the plain function pointer GLib expects, so it can capture
    // nothing and gets the loop through data. GLib calls it from the main loop rather than inside
    // the signal handler, so quitting the loop here is allowed.
    auto quit = +[](gpointer data) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(data));
      return G_SOURCE_REMOVE;
    };
    g_unix_signal_add(SIGINT, quit, loop.get());
    g_unix_signal_add(SIGTERM, quit, loop.get());
    // Blocks until SIGINT or SIGTERM; then the loop, the service and the store are destroyed in
    // that order and the status is 0.
    g_main_loop_run(loop.get());
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  return 0;
}
