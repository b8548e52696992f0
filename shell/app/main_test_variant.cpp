// pavoli-kids-test: the shell as the tests drive it. Only this executable
// reads its command line:
//   --automation         let WebKitWebDriver drive the window
//   --close-when-loaded  close the window once the page has loaded
//   --print-page-policy  print the page policy this build sends (without nonces and hashes) and end
// It always offers WebKit's mock camera and microphone.
#include "app/application.h"
#include "assets/asset_table.h"
#include "assets/page_policy.h"

#include <iostream>
#include <string_view>

int main(int argc, char** argv) {
  shell::RunOptions options;
  options.mock_capture_devices = true;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--automation") options.automation = true;
    else if (arg == "--close-when-loaded") options.close_when_loaded = true;
    else if (arg == "--print-page-policy") {
      std::cout << shell::serialise_policy(shell::build_page_policy()) << '\n';
      return 0;
    }
  }
  return shell::run(shell::packed_assets(), options);
}
