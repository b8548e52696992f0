// The shell's command line: `--help` and nothing else for the product; the test
// variant also takes its test switches. Pure, so every case is a table row.
#pragma once

#include "app/application.h"

#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr int exit_usage = 2;

enum class CommandLineVariant { product, test };

struct CommandLine {
  enum class Action { run, help, version, refuse, print_policy } action = Action::run;
  RunOptions options;  // for run
  std::string text;    // help: the usage text; refuse: the one-line error
};

// args: the arguments after the program name. In the test variant "--" ends
// the switches and whatever follows is left alone (tests tag their processes
// with it).
CommandLine parse_command_line(const std::vector<std::string_view>& args, CommandLineVariant variant);

// Prints the help or the version to standard output (status 0) or the error
// to standard error (status 2); -1 when the shell should run (or print its
// page policy).
int answer_command_line(const CommandLine& line);

} // namespace shell
