/*
 * Turns the arguments into a CommandLine value and, in a separate step, prints what that value
 * asks for. parse_command_line reads from left to right and stops at the first argument that
 * settles the action, while test switches only set options and let the reading go on.
 * answer_command_line then gives an exit status, or -1 when the caller still has work to do.
 */
#include "app/command_line.h"

#include "app/identity.h"
#include "app/release_settings.h"

#include <cstdio>

namespace shell {

namespace {

std::string usage(CommandLineVariant variant) {
  std::string text = std::string("usage: ") + identity::product_name +
                     (variant == CommandLineVariant::test ? "-test [--automation] [--close-when-loaded] [--print-page-policy] [-- ...]\n"
                                                          : " [--help] [--version] [--print-page-policy]\n");
  text += std::string(identity::description) + ": opens its window and shows the page.\n";
  text += "  -h, --help           print this help and exit\n";
  text += "  --version            print the version and exit\n";
  text += "  --print-page-policy  print the page policy in force (without nonces and hashes) and exit\n";
  if (variant == CommandLineVariant::test) {
    text += "  --automation         let WebKitWebDriver drive the window\n";
    text += "  --close-when-loaded  close the window once the page has loaded\n";
    text += "  -- ...               the rest is left alone\n";
  }
  return text;
}

} // namespace

CommandLine parse_command_line(const std::vector<std::string_view>& args, CommandLineVariant variant) {
  CommandLine line;
  const bool test = variant == CommandLineVariant::test;
  // The mock devices come with the test variant itself; no switch turns them on or off.
  line.options.mock_capture_devices = test;
  for (std::string_view arg : args) {
    // The first deciding argument wins: "--help --bogus" prints the help, while "--bogus --help"
    // is refused.
    if (arg == "--help" || arg == "-h") {
      line.action = CommandLine::Action::help;
      line.text = usage(variant);
      return line;
    }
    if (arg == "--version") {
      line.action = CommandLine::Action::version;
      line.text = std::string(identity::product_name) + " " + release::settings().version + "\n";
      return line;
    }
    // Only the test variant knows "--". Switches before it keep their effect and the action stays
    // run; in the product it falls through to the refusal.
    if (test && arg == "--") break;
    if (test && arg == "--automation") line.options.automation = true;
    else if (test && arg == "--close-when-loaded") line.options.close_when_loaded = true;
    else if (arg == "--print-page-policy") {
      line.action = CommandLine::Action::print_policy;
      return line;
    }
    else {
      line.action = CommandLine::Action::refuse;
      // The argument is echoed to the terminal, so control characters are replaced first and the
      // error stays on one line.
      std::string shown = one_line(std::string(arg));
      // "-x" is called an unknown option; "page" and a lone "-" are called unexpected arguments,
      // since a dash needs something after it to count as an option.
      line.text = std::string(identity::product_name) + ": " +
                  (arg.size() > 1 && arg[0] == '-' ? "unknown option '" : "unexpected argument '") + shown +
                  "' (see --help)";
      return line;
    }
  }
  return line;
}

int answer_command_line(const CommandLine& line) {
  switch (line.action) {
    case CommandLine::Action::help:
    case CommandLine::Action::version:
      std::fputs(line.text.c_str(), stdout);
      return exit_ok;
    case CommandLine::Action::refuse:
      std::fprintf(stderr, "%s\n", line.text.c_str());
      return exit_usage;
    // Both actions are left to the caller. Listing them instead of using a default lets the
    // compiler warn when a new action is not handled.
    case CommandLine::Action::run:
    case CommandLine::Action::print_policy:
      break;
  }
  return -1;
}

} // namespace shell
