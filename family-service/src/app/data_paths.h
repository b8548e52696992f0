// Where the service keeps its files under its data folder.
#pragma once

#include <string>

namespace fs {

struct DataPaths {
  std::string root;
  std::string database;      // root/family.db
  std::string media;         // root/media: served under /media/
  std::string uploads;       // root/uploads: snapshots, never served directly
  std::string releases;      // root/releases: packages served under /releases/
  std::string releasesJson;  // root/releases.json
  std::string secretKey;     // root/secret.key
  std::string nonces;        // root/nonces.db: the signature window's nonces
  static DataPaths under(const std::string& root);
};

}  // namespace fs
