// Replaces a file the way an AppImage update does, for the test that kills
// it part-way: update_replace_helper TARGET NEW_CONTENTS_FILE
#include "services/update_service.h"

#include <cstdio>
#include <glib.h>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  gchar* bytes = nullptr;
  gsize length = 0;
  if (!g_file_get_contents(argv[2], &bytes, &length, nullptr)) return 2;
  std::string contents(bytes, length);
  g_free(bytes);
  try {
    shell::update::replace_file_atomically(argv[1], contents);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
