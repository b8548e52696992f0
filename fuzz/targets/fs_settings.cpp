// The family service's settings file.
#include "fuzz_input.h"
#include "app/settings.h"

using namespace fs;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const SettingsResult r = parseSettings(std::string(fuzz::text(data, size)));
  // The result holds either settings or a reason: without settings the error text must be filled,
  // so that a caller has something to report.
  if (r.settings) {
    fuzz::check(r.settings->signingConstant.size() == 64, "a signing constant that is not 64 digits");
    (void)hostUrl(r.settings->mediaHost);
  } else {
    fuzz::check(!r.error.empty(), "refused settings without a reason");
  }
  return 0;
}
