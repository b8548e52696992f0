// pavoli-kids-test: the shell as the tests drive it (see parse_command_line):
//   --automation         let WebKitWebDriver drive the window
//   --close-when-loaded  close the window once the page has loaded
// It always offers WebKit's mock camera and microphone.
#include "app/application.h"
#include "app/command_line.h"
#include "assets/asset_table.h"

int main(int argc, char** argv) {
  const auto line = shell::parse_command_line({argv + (argc > 0 ? 1 : 0), argv + argc}, shell::CommandLineVariant::test);
  if (int status = shell::answer_command_line(line); status >= 0) return status;
  return shell::run(shell::packed_assets(), line.options);
}
