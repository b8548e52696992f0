// pavoli-kids: takes --help, --version and --print-page-policy. It reads no
// environment variable; its one configuration file is the pairing with a
// family service, kept in its configuration folder.
#include "app/application.h"
#include "app/command_line.h"
#include "assets/asset_table.h"
#include "services/pairing_store.h"

#include <iostream>

int main(int argc, char** argv) {
  const auto line = shell::parse_command_line({argv + (argc > 0 ? 1 : 0), argv + argc}, shell::CommandLineVariant::product);
  if (int status = shell::answer_command_line(line); status >= 0) return status;
  if (line.action == shell::CommandLine::Action::print_policy) {
    std::cout << shell::pairing_store::page_policy_in_force_text() << '\n';
    return 0;
  }
  return shell::run(shell::packed_assets(), line.options);
}
