// pavoli-kids: takes only --help; reads no environment variable or configuration file.
#include "app/application.h"
#include "app/command_line.h"
#include "assets/asset_table.h"

int main(int argc, char** argv) {
  const auto line = shell::parse_command_line({argv + (argc > 0 ? 1 : 0), argv + argc}, shell::CommandLineVariant::product);
  if (int status = shell::answer_command_line(line); status >= 0) return status;
  return shell::run(shell::packed_assets(), line.options);
}
