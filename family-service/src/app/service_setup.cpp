/*
 * Readies the data folder, then supplies what is kept in it: a 64-character key and the
 * certificate for https. A failure comes back as false or nullopt with a message in `error`, and
 * the first one ends the call. loadPasscodeKey creates no folder, so the one holding its path has
 * to exist before it runs, while serviceTlsIdentity makes its own "tls" folder.
 */
#include "app/service_setup.h"

#include "api/signing.h"
#include "app/glib_extra.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>

namespace fs {

bool prepareDataDir(const DataPaths& paths, std::string& error) {
  GStatBuf st;
  // Only something that exists and is not a folder stops here; a missing root makes g_stat fail
  // and goes on to be created.
  if (g_stat(paths.root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    error = "数据文件夹 " + paths.root + " 不是文件夹";
    return false;
  }
  if (g_mkdir_with_parents(paths.root.c_str(), 0700) != 0) {
    error = "无法创建数据文件夹 " + paths.root + "：" + g_strerror(errno);
    return false;
  }
  // An existing folder passes the step above whatever its permissions. Adding a file to a folder
  // takes both write and search permission.
  if (g_access(paths.root.c_str(), W_OK | X_OK) != 0) {
    error = "数据文件夹 " + paths.root + " 不可写";
    return false;
  }
  for (const auto* dir : {&paths.media, &paths.uploads, &paths.releases}) {
    if (g_mkdir_with_parents(dir->c_str(), 0700) != 0) {
      error = "无法创建 " + *dir + "：" + g_strerror(errno);
      return false;
    }
  }
  return true;
}

bool loadPasscodeKey(const std::string& path, std::string& key, std::string& error) {
  char* raw = nullptr;
  gsize length = 0;
  if (g_file_get_contents(path.c_str(), &raw, &length, nullptr)) {
    GCharPtr text(raw);
    // The file is written with a trailing newline, so 65 bytes are read back and 64 remain once
    // line ends are dropped.
    key.assign(text.get(), length);
    while (!key.empty() && (key.back() == '\n' || key.back() == '\r')) key.pop_back();
    // A file of the wrong length is an error and is left as it is, because a fresh key would not
    // match anything hashed or sealed under the old one.
    if (key.size() != 64) {
      error = path + " 已损坏（应为 64 位十六进制数字）";
      return false;
    }
    return true;
  }
  key = randomHex(32);
  GErrorOut err;
  std::string text = key + "\n";
  // The consistent mode writes a scratch file and renames it, so a crash cannot leave half a key;
  // 0600 keeps it to the owner.
  if (!g_file_set_contents_full(path.c_str(), text.data(), static_cast<gssize>(text.size()),
                                G_FILE_SET_CONTENTS_CONSISTENT, 0600, err.out())) {
    error = "无法写入 " + path + "：" + err.message();
    return false;
  }
  return true;
}

std::optional<TlsIdentity> serviceTlsIdentity(const Settings& settings, const DataPaths& paths,
                                              const std::vector<Listener>& listeners, std::string& error) {
  if (!settings.tlsCertFile.empty()) return loadTlsIdentity(settings.tlsCertFile, settings.tlsKeyFile, error);
  const std::string dir = paths.root + "/tls";
  const std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  // A certificate works only with its own key, so if either file is missing both are made anew. An
  // existing pair is used whatever the listeners are.
  if (!g_file_test(cert.c_str(), G_FILE_TEST_EXISTS) || !g_file_test(key.c_str(), G_FILE_TEST_EXISTS)) {
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      error = "无法创建 " + dir + "：" + g_strerror(errno);
      return std::nullopt;
    }
    std::vector<std::string> ips;
    // Two https listeners on one address with different ports add that address once.
    for (const auto& l : listeners)
      if (l.https && std::find(ips.begin(), ips.end(), l.ip) == ips.end()) ips.push_back(l.ip);
    std::string host = g_get_host_name();
    if (!makeSelfSignedCertificate(cert, key, {host, host + ".local", "localhost"}, ips, error)) return std::nullopt;
    std::fprintf(stderr, "已生成自签名证书 %s\n", cert.c_str());
  }
  return loadTlsIdentity(cert, key, error);
}

} // namespace fs
