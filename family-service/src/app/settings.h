// Deployment settings: one KEY=VALUE file shared with the page build.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace fs {

struct Settings {
  std::string serviceBaseUrl;       // PAVOLI_SERVICE_BASE_URL
  std::string signingConstant;      // PAVOLI_SIGNING_CONSTANT, 64 lowercase hex digits
  std::string parentPassword;       // PAVOLI_PARENT_PASSWORD
  std::string apiHost;              // PAVOLI_API_HOST
  std::string mediaHost;            // PAVOLI_MEDIA_HOST
  std::string storageDownloadHost;  // PAVOLI_STORAGE_DOWNLOAD_HOST
  std::string storageUploadHost;    // PAVOLI_STORAGE_UPLOAD_HOST
  std::string updateFeedUrl;        // PAVOLI_UPDATE_FEED_URL (may be empty)
  // PAVOLI_TLS_CERT_FILE / PAVOLI_TLS_KEY_FILE: the deployment's certificate for https on the
  // network addresses (both or neither; without them a self-signed one is made in the data folder).
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // PAVOLI_PARENT_UPLOAD_MAX_MB: the largest file upload on the parents' page (default 4 GiB).
  std::int64_t parentUploadLimit = 4LL * 1024 * 1024 * 1024;
  // PAVOLI_MEDIA_TOOL_MAX_SECONDS: the longest one run of ffmpeg, ffprobe or
  // pdftoppm may take, whatever the file (default 4 h).
  int mediaToolMaxSeconds = 4 * 3600;
};

struct SettingsResult {
  std::optional<Settings> settings;
  std::string error;  // set when settings is empty
};

// Parses the text of a settings file. Blank lines and lines starting with "#"
// are skipped; every other line must be KEY=VALUE with KEY in [A-Z0-9_].
SettingsResult parseSettings(const std::string& text);

// Reads and parses a settings file; the error names the file.
SettingsResult loadSettingsFile(const std::string& path);

// "http://" + host unless the host already carries a scheme; no trailing "/".
std::string hostUrl(const std::string& host);

} // namespace fs
