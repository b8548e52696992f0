// The process service: process.restart and process.exit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace shell::process {

// The arguments in /proc/self/cmdline's form (each one NUL-terminated).
std::vector<std::string> split_command_line(std::string_view bytes);

// process.exit's status: the `code` argument; bad ones are refused.
int exit_status(long long code);

} // namespace shell::process
