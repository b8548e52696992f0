// An AppImage update: the bytes themselves, or the first "*.AppImage" member of
// a (gzip) tar archive. The archive is read from memory only; the target runs
// in a scratch folder and checks that nothing was ever written anywhere in it
// (an extraction to disk would land there first) and that the bytes handed on
// are the input or one member's contents.
#include "fuzz_input.h"
#include "services/update_rules.h"

#include <filesystem>
#include <glib.h>
#include <unistd.h>

namespace stdfs = std::filesystem;
using namespace shell::update;

namespace {

struct Scratch {
  stdfs::path dir;
  Scratch() {
    gchar* made = g_dir_make_tmp("pavoli-fuzz-archive-XXXXXX", nullptr);
    if (!made || chdir(made) != 0) fuzz::fail("scratch folder");
    dir = made;
    g_free(made);
  }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Scratch scratch;
  const std::string_view bytes = fuzz::text(data, size);
  try {
    const std::string app = appimage_from_update(bytes);
    if (is_elf_executable(bytes)) fuzz::check(app == bytes, "an executable update was changed");
  } catch (const UpdateError&) {
  }
  (void)is_deb_package(bytes);
  (void)is_rpm_package(bytes);
  fuzz::check(stdfs::is_empty(scratch.dir), "reading an update archive wrote to disk");
  return 0;
}
