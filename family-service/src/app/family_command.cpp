/*
 * Turns the words after "family add" into the name/value form that createFamilyFromForm takes, and
 * creates one family from it. Options are checked first, then the owner of the data folder; after
 * that the folder and the passcode key are prepared and the store is opened. The passcode is
 * hashed with that key, and its plain digits go to stdout once. Exit status 2 means bad arguments
 * and comes with the usage text, 1 means a later failure, and 0 covers success and --help.
 */
#include "app/family_command.h"

#include "api/signing.h"
#include "app/service_setup.h"
#include "parents/family_create.h"
#include "store/store.h"

#include <glib/gstdio.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <map>

namespace fs {

namespace {

std::string usage(const std::string& program) {
  const char* p = program.c_str();
  return std::string("用法 / usage:\n  ") + p +
         " family add --data DIR --nickname NAME [--passcode DIGITS] [--daily-minutes N]\n"
         "       [--distance on|off] [--distance-pc CM] [--distance-pad CM] [--distance-app CM] [--snapshots on|off]\n"
         "\n"
         "  创建一个家庭，打印它的口令（只显示这一次）。服务运行时也可以用。\n"
         "  Creates a family and prints its passcode (shown this once). Works while the service runs.\n"
         "\n"
         "  --data DIR          服务的数据文件夹 / the service's data folder\n"
         "                      （安装的服务 / installed: /var/lib/pavoli-family-service，\n"
         "                      用 sudo -u pavoli-family 运行 / run it as sudo -u pavoli-family）\n"
         "  --nickname NAME     家庭昵称，最多 20 个字 / family nickname, up to 20 characters\n"
         "  --passcode DIGITS   孩子的口令，4 到 8 位数字；不给则随机生成 6 位 / 4-8 digits, random when left out\n"
         "  --daily-minutes N   每日观看时长，分钟，0 = 不限（默认 0）/ daily allowance in minutes, 0 = none\n"
         "  --distance on|off   距离提醒（默认 on）/ the camera distance guard (default on)\n"
         "  --distance-pc CM    电脑的最小距离，厘米，0 = 默认 / minimum distance on a PC, 0 = default\n"
         "  --distance-pad CM   平板 / on a tablet\n"
         "  --distance-app CM   手机 / on a phone\n"
         "  --snapshots on|off  离屏幕太近时抓拍（默认 on）/ snapshots when too close (default on)\n";
}

} // namespace

int runFamilyCommand(const std::string& program, int argc, char** argv) {
  auto fail = [&](const std::string& message, int status) {
    std::fprintf(stderr, "%s family: %s\n", program.c_str(), message.c_str());
    if (status == 2) std::fputs(usage(program).c_str(), stderr);
    return status;
  };
  if (argc >= 2 && (std::string(argv[1]) == "--help" || std::string(argv[1]) == "-h")) {
    std::fputs(usage(program).c_str(), stdout);
    return 0;
  }
  if (argc < 2 || std::string(argv[1]) != "add") return fail("只有 add 这一个子命令", 2);
  std::string dataDir;
  // A switch is on when its key is present and off when the key is absent, so both start on here
  // and "off" erases the key below. For example, --snapshots off leaves no snapshotEnabled entry,
  // while snapshotMaxPerEvent stays "2".
  std::map<std::string, std::string> form{{"screenDistanceEnabled", "on"}, {"snapshotEnabled", "on"},
                                          {"snapshotMaxPerEvent", "2"}};
  static const std::map<std::string, std::string> fields = {
      {"--nickname", "nickname"},         {"--passcode", "passcode"},
      {"--daily-minutes", "dailyPlayMinutes"}, {"--distance-pc", "screenDistancePc"},
      {"--distance-pad", "screenDistancePad"}, {"--distance-app", "screenDistanceApp"}};
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(usage(program).c_str(), stdout);
      return 0;
    }
    if (i + 1 >= argc) return fail(a + " 需要一个值", 2);
    // The next word is taken as the value whatever it looks like, so "--nickname --passcode" sets
    // the nickname to "--passcode". A repeated option overwrites its earlier value.
    std::string v = argv[++i];
    if (a == "--data") dataDir = v;
    else if (auto f = fields.find(a); f != fields.end()) form[f->second] = v;
    else if (a == "--distance" || a == "--snapshots") {
      if (v != "on" && v != "off") return fail(a + " 应为 on 或 off", 2);
      const char* field = a == "--distance" ? "screenDistanceEnabled" : "snapshotEnabled";
      if (v == "on") form[field] = "on";
      else form.erase(field);
    } else {
      return fail("不认识的参数 " + a, 2);
    }
  }
  // Reading form["nickname"] adds an empty entry when the option was left out, so a missing and an
  // empty nickname are refused alike.
  if (dataDir.empty() || form["nickname"].empty()) return fail("--data 和 --nickname 都是必需的", 2);

  // Files root made in the service's folder would be out of the service's reach.
  GStatBuf st;
  // A folder that does not exist yet makes g_stat fail and so passes this check, as does one owned
  // by root; prepareDataDir deals with it next.
  if (geteuid() == 0 && g_stat(dataDir.c_str(), &st) == 0 && st.st_uid != 0) {
    const struct passwd* owner = getpwuid(st.st_uid);
    // getpwuid returns null for a uid without an account; the number then stands in for the name.
    std::string name = owner ? owner->pw_name : std::to_string(st.st_uid);
    return fail("数据文件夹属于 " + name + "，请用它运行：sudo -u " + name + " " + program + " family add …", 1);
  }
  DataPaths paths = DataPaths::under(dataDir);
  std::string error, key;
  // The key is loaded after the folder is prepared, and || stops at the first failure, so error
  // holds the message of the step that failed.
  if (!prepareDataDir(paths, error) || !loadPasscodeKey(paths.secretKey, key, error)) return fail(error, 1);
  try {
    Store store(paths.database);
    auto made = createFamilyFromForm(store, form, [&key](const std::string& p) { return keyedHashHex(p, key); });
    if (!made.familyId) return fail(made.error, 1);
    std::printf("家庭 #%lld「%s」已创建。\n孩子的口令：%s（只显示这一次，请记下来）\n",
                static_cast<long long>(*made.familyId), form["nickname"].c_str(), made.passcode.c_str());
  } catch (const std::exception& e) {
    return fail(e.what(), 1);
  }
  return 0;
}

} // namespace fs
