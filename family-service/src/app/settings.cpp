/*
 * Turns settings text into a checked Settings in two passes: the lines are first gathered into a
 * map, then known keys are checked and copied out. The first problem ends the parse with a message
 * and no settings. Keys that are not looked up are accepted without notice. loadSettingsFile adds
 * the file's path to such messages, and hostUrl completes a host that may have been written
 * without a scheme.
 */
#include "app/settings.h"

#include <charconv>

#include "app/glib_extra.h"

#include <regex>
#include <sstream>

namespace fs {

namespace {

// An empty string passes, so the caller has to check the length as well.
bool isLowerHex(const std::string& s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

} // namespace

SettingsResult parseSettings(const std::string& text) {
  // The key must start in the first column with no space before "=". The value is all that follows
  // the first "=", so "A=b=c" gives key "A" and value "b=c".
  static const std::regex line_re("^([A-Z0-9_]+)=(.*)$");
  std::map<std::string, std::string> values;
  std::istringstream in(text);
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    // Skipped lines count too, so the number in an error matches the one an editor shows.
    ++number;
    // "." in this regex grammar does not match a carriage return, so without this step files with
    // Windows line ends would be refused.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == '#') continue;
    std::smatch m;
    if (!std::regex_match(line, m, line_re))
      return {std::nullopt, "第 " + std::to_string(number) + " 行不是 KEY=VALUE"};
    // When a key is repeated, its last line wins.
    values[m[1].str()] = m[2].str();
  }

  // A missing key and an empty value both give "", so "KEY=" counts as not set.
  auto get = [&](const char* key) -> std::string {
    auto it = values.find(key);
    return it == values.end() ? std::string() : it->second;
  };
  for (const char* key : {"PAVOLI_SERVICE_BASE_URL", "PAVOLI_SIGNING_CONSTANT", "PAVOLI_PARENT_PASSWORD",
                          "PAVOLI_MEDIA_HOST", "PAVOLI_STORAGE_UPLOAD_HOST"}) {
    if (get(key).empty()) return {std::nullopt, std::string(key) + " 缺失"};
  }

  Settings s;
  s.serviceBaseUrl = get("PAVOLI_SERVICE_BASE_URL");
  while (!s.serviceBaseUrl.empty() && s.serviceBaseUrl.back() == '/') s.serviceBaseUrl.pop_back();
  if (s.serviceBaseUrl.rfind("http://", 0) != 0 && s.serviceBaseUrl.rfind("https://", 0) != 0)
    return {std::nullopt, "PAVOLI_SERVICE_BASE_URL 应为 http(s) 地址"};
  s.signingConstant = get("PAVOLI_SIGNING_CONSTANT");
  if (s.signingConstant.size() != 64 || !isLowerHex(s.signingConstant))
    return {std::nullopt, "PAVOLI_SIGNING_CONSTANT 应为 64 位小写十六进制数字"};
  s.parentPassword = get("PAVOLI_PARENT_PASSWORD");
  if (s.parentPassword.size() < 8)
    return {std::nullopt, "PAVOLI_PARENT_PASSWORD 至少要 8 个字符"};
  s.mediaHost = get("PAVOLI_MEDIA_HOST");
  s.storageUploadHost = get("PAVOLI_STORAGE_UPLOAD_HOST");
  // These may stay empty without an error, unlike the required keys above.
  s.apiHost = get("PAVOLI_API_HOST");
  s.storageDownloadHost = get("PAVOLI_STORAGE_DOWNLOAD_HOST");
  s.updateFeedUrl = get("PAVOLI_UPDATE_FEED_URL");
  s.tlsCertFile = get("PAVOLI_TLS_CERT_FILE");
  s.tlsKeyFile = get("PAVOLI_TLS_KEY_FILE");
  // The two flags differ when exactly one file is named. serviceTlsIdentity tests only the
  // certificate and relies on this for the key.
  if (s.tlsCertFile.empty() != s.tlsKeyFile.empty())
    return {std::nullopt, "PAVOLI_TLS_CERT_FILE 和 PAVOLI_TLS_KEY_FILE 要一起设置"};
  if (std::string limit = get("PAVOLI_PARENT_UPLOAD_MAX_MB"); !limit.empty()) {
    std::int64_t mb = 0;
    auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), mb);
    // The end check refuses trailing text such as "10MB". The upper bound keeps the product below
    // at 2^40 at most, well inside 64 bits; 512 gives 536870912 bytes.
    if (ec != std::errc() || end != limit.data() + limit.size() || mb < 1 || mb > 1024 * 1024)
      return {std::nullopt, "PAVOLI_PARENT_UPLOAD_MAX_MB 应为 1 到 1048576 之间的整数（MiB）"};
    s.parentUploadLimit = mb * 1024 * 1024;
  }
  if (std::string limit = get("PAVOLI_MEDIA_TOOL_MAX_SECONDS"); !limit.empty()) {
    int seconds = 0;
    auto [end, ec] = std::from_chars(limit.data(), limit.data() + limit.size(), seconds);
    // A number too large for int sets `ec`, so it is refused here and does not wrap.
    if (ec != std::errc() || end != limit.data() + limit.size() || seconds < 1 || seconds > 7 * 24 * 3600)
      return {std::nullopt, "PAVOLI_MEDIA_TOOL_MAX_SECONDS must be a whole number of seconds from 1 to 604800"};
    s.mediaToolMaxSeconds = seconds;
  }
  return {std::move(s), {}};
}

SettingsResult loadSettingsFile(const std::string& path) {
  GCharPtr contents;
  gsize length = 0;
  GErrorOut err;
  char* raw = nullptr;
  if (!g_file_get_contents(path.c_str(), &raw, &length, err.out()))
    return {std::nullopt, "无法读取设置文件 " + path + "：" + err.message()};
  contents.reset(raw);
  // Building the string from the length keeps the text whole even if it holds a NUL byte.
  auto result = parseSettings(std::string(contents.get(), length));
  if (!result.settings) result.error = "设置文件 " + path + "：" + result.error;
  return result;
}

std::string hostUrl(const std::string& host) {
  std::string url = host.find("://") == std::string::npos ? "http://" + host : host;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

} // namespace fs
