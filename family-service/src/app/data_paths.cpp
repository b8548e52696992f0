/*
 * Builds the path of each file and folder by joining fixed names to the root; nothing is created
 * or checked.
 */
#include "app/data_paths.h"

namespace fs {

DataPaths DataPaths::under(const std::string& root) {
  DataPaths p;
  p.root = root;
  p.database = root + "/family.db";
  p.media = root + "/media";
  p.uploads = root + "/uploads";
  p.releases = root + "/releases";
  p.releasesJson = root + "/releases.json";
  p.secretKey = root + "/secret.key";
  p.nonces = root + "/nonces.db";
  return p;
}

}  // namespace fs
