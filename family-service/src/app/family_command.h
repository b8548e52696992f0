// pavoli-family-service family add: creates a family from a terminal.
#pragma once

#include <string>

namespace fs {

// argv[0] is "family". Returns the exit status.
int runFamilyCommand(const std::string& program, int argc, char** argv);

} // namespace fs
