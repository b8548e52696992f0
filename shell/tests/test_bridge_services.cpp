/*
 * Checks that a NUL-separated command line splits into arguments, and that an exit status is the
 * given code or an exception.
 */
#include "services/process_service.h"

#include <gtest/gtest.h>

using shell::process::split_command_line;

TEST(ProcessRestart, ArgumentsFromTheCommandLine) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split_command_line(std::string_view("/usr/bin/pavoli-kids\0", 21)), V{"/usr/bin/pavoli-kids"});
  // The length keeps the embedded NULs: two in a row make an empty argument.
  EXPECT_EQ(split_command_line(std::string_view("a\0--automation\0\0x y\0", 20)), (V{"a", "--automation", "", "x y"}));
  EXPECT_EQ(split_command_line(std::string_view("no-terminator", 13)), V{"no-terminator"});
  EXPECT_TRUE(split_command_line({}).empty());
}

TEST(ProcessExit, StatusIsTheGivenCode) {
  EXPECT_EQ(shell::process::exit_status(0), 0);
  EXPECT_EQ(shell::process::exit_status(7), 7);
  EXPECT_THROW(shell::process::exit_status(1LL << 40), std::runtime_error);
}
