/*
 * Checks how KEY=value text becomes settings, or a refusal that says what is wrong. The parse
 * cases start from one complete valid text, to which a test appends a line or in which it swaps
 * one. A result carries either settings or an error text, so the tests assert on the settings
 * before reading through them. The file loader is tried only with a path that does not exist.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

using namespace fs;

namespace {
std::string valid() {
  return "# comment\n\n"
         "PAVOLI_SERVICE_BASE_URL=http://127.0.0.1:8787/\n"
         "PAVOLI_SIGNING_CONSTANT=" + std::string(64, 'f') + "\n"
         "PAVOLI_PARENT_PASSWORD=0123456789ab\n"
         "PAVOLI_API_HOST=127.0.0.1:8787\n"
         "PAVOLI_MEDIA_HOST=127.0.0.1:8787\n"
         "PAVOLI_STORAGE_UPLOAD_HOST=127.0.0.1:8787\r\n"
         "PAVOLI_UPDATE_FEED_URL=http://127.0.0.1:8787/api/update/{{target}}\n"
         "PAVOLI_UPDATE_PUBKEY=\n";
}
// Swaps the whole line of a key but keeps its newline, so the other lines keep their numbers. The
// key must occur in valid(): otherwise pos is npos and std::string::replace throws
// std::out_of_range.
std::string replaced(const std::string& key, const std::string& line) {
  std::string t = valid();
  auto pos = t.find(key + "=");
  auto end = t.find('\n', pos);
  return t.replace(pos, end - pos, line);
}
} // namespace

TEST(Settings, ReadsTheDeploymentFile) {
  auto r = parseSettings(valid());
  ASSERT_TRUE(r.settings) << r.error;
  EXPECT_EQ(r.settings->serviceBaseUrl, "http://127.0.0.1:8787");  // trailing "/" dropped
  EXPECT_EQ(r.settings->storageUploadHost, "127.0.0.1:8787");     // CR of a CRLF line dropped
  EXPECT_EQ(r.settings->updateFeedUrl, "http://127.0.0.1:8787/api/update/{{target}}");
  // 4 << 30 bytes is 4 GiB. The setting itself counts in MiB, so 300 below becomes 300 << 20 =
  // 314572800 bytes.
  EXPECT_EQ(r.settings->parentUploadLimit, 4LL << 30);  // the default
  auto limited = parseSettings(valid() + "PAVOLI_PARENT_UPLOAD_MAX_MB=300\n");
  ASSERT_TRUE(limited.settings) << limited.error;
  EXPECT_EQ(limited.settings->parentUploadLimit, 300LL << 20);
  EXPECT_EQ(hostUrl("127.0.0.1:8787"), "http://127.0.0.1:8787");
  EXPECT_EQ(hostUrl("https://media.example/"), "https://media.example");
}

TEST(Settings, RefusesBadFilesWithAReason) {
  struct Case {
    const char* what;
    std::string text;
    const char* mentions;
  };
  const Case cases[] = {
      {"garbage line", valid() + "this is not a setting\n", "第 11 行"},
      {"lower-case key", valid() + "pavoli_x=1\n", "第 11 行"},
      {"missing constant", replaced("PAVOLI_SIGNING_CONSTANT", "# gone"), "PAVOLI_SIGNING_CONSTANT 缺失"},
      {"short constant", replaced("PAVOLI_SIGNING_CONSTANT", "PAVOLI_SIGNING_CONSTANT=abc"), "64 位小写"},
      {"upper-case constant", replaced("PAVOLI_SIGNING_CONSTANT", "PAVOLI_SIGNING_CONSTANT=" + std::string(64, 'F')), "64 位小写"},
      {"empty password", replaced("PAVOLI_PARENT_PASSWORD", "PAVOLI_PARENT_PASSWORD="), "PAVOLI_PARENT_PASSWORD 缺失"},
      {"short password", replaced("PAVOLI_PARENT_PASSWORD", "PAVOLI_PARENT_PASSWORD=abc"), "至少要 8 个字符"},
      {"upload limit 0", valid() + "PAVOLI_PARENT_UPLOAD_MAX_MB=0\n", "PAVOLI_PARENT_UPLOAD_MAX_MB"},
      {"upload limit not a number", valid() + "PAVOLI_PARENT_UPLOAD_MAX_MB=4G\n", "PAVOLI_PARENT_UPLOAD_MAX_MB"},
      {"base URL not http", replaced("PAVOLI_SERVICE_BASE_URL", "PAVOLI_SERVICE_BASE_URL=ftp://x"), "http(s)"},
      {"certificate without its key", valid() + "PAVOLI_TLS_CERT_FILE=/etc/ssl/x.pem\n", "PAVOLI_TLS_KEY_FILE"},
  };
  for (const auto& c : cases) {
    auto r = parseSettings(c.text);
    EXPECT_FALSE(r.settings) << c.what;
    EXPECT_NE(r.error.find(c.mentions), std::string::npos) << c.what << ": " << r.error;
  }
  // A file that can't be read is reported as a result with the path in its error, not as an
  // exception.
  auto missing = loadSettingsFile("/nonexistent/deployment.env");
  EXPECT_FALSE(missing.settings);
  EXPECT_NE(missing.error.find("/nonexistent/deployment.env"), std::string::npos);
}
