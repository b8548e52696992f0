/*
 * Runs argument lists through parse_command_line and compares the action, options and text that
 * come back, for both the product and the test variant. One table covers the parsing, and its loop
 * picks the checks that fit each expected action. A second test covers what the table cannot
 * state: words missing from the product's help, and the result of answer_command_line when there
 * is nothing to answer.
 */
#include "app/command_line.h"

#include <gtest/gtest.h>

using namespace shell;
using Action = CommandLine::Action;
using V = CommandLineVariant;

TEST(CommandLine, Table) {
  struct Case {
    V variant;
    std::vector<std::string_view> args;
    Action action;
    // Compared only in rows that expect Action::run.
    bool automation, close_when_loaded;
    const char* text;  // a part of the help or the whole error line
  };
  // The first argument that is refused decides the outcome, so "--bad" before "--help" gives an
  // error rather than the help. A newline inside an option is shown as a space, which keeps the
  // error on one line. The test variant accepts "--" and leaves what follows alone, while the
  // product refuses "--" itself.
  const Case cases[] = {
      {V::product, {}, Action::run, false, false, ""},
      {V::product, {"--help"}, Action::help, false, false, "usage: pavoli-kids [--help] [--version] [--print-page-policy]\n"},
      {V::product, {"--version"}, Action::version, false, false, "pavoli-kids "},
      {V::product, {"--print-page-policy"}, Action::print_policy, false, false, ""},
      {V::test, {"--version"}, Action::version, false, false, "pavoli-kids "},
      {V::product, {"-h"}, Action::help, false, false, "usage: pavoli-kids"},
      {V::product, {"--automation"}, Action::refuse, false, false,
       "pavoli-kids: unknown option '--automation' (see --help)"},
      {V::product, {"--frobnicate"}, Action::refuse, false, false,
       "pavoli-kids: unknown option '--frobnicate' (see --help)"},
      {V::product, {"file.txt"}, Action::refuse, false, false,
       "pavoli-kids: unexpected argument 'file.txt' (see --help)"},
      {V::product, {"--"}, Action::refuse, false, false, "pavoli-kids: unknown option '--' (see --help)"},
      {V::product, {"-"}, Action::refuse, false, false, "pavoli-kids: unexpected argument '-' (see --help)"},
      {V::product, {"--bad\nline"}, Action::refuse, false, false,
       "pavoli-kids: unknown option '--bad line' (see --help)"},
      {V::product, {"--bad", "--help"}, Action::refuse, false, false,
       "pavoli-kids: unknown option '--bad' (see --help)"},
      {V::test, {}, Action::run, false, false, ""},
      {V::test, {"--automation"}, Action::run, true, false, ""},
      {V::test, {"--automation", "--close-when-loaded"}, Action::run, true, true, ""},
      {V::test, {"--help"}, Action::help, false, false, "--automation"},
      {V::test, {"--automation", "--", "--odd", "x y"}, Action::run, true, false, ""},
      {V::test, {"--automation", "--close-when-loaded-not"}, Action::refuse, false, false,
       "pavoli-kids: unknown option '--close-when-loaded-not' (see --help)"},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (auto a : c.args) shown += std::string(a) + " ";
    const auto line = parse_command_line(c.args, c.variant);
    EXPECT_EQ(line.action, c.action) << shown;
    if (c.action == Action::run) {
      EXPECT_EQ(line.options.automation, c.automation) << shown;
      EXPECT_EQ(line.options.close_when_loaded, c.close_when_loaded) << shown;
      // This option has no column because it follows the variant: on for the test variant, off for
      // the product.
      EXPECT_EQ(line.options.mock_capture_devices, c.variant == V::test) << shown;
    } else if (c.action == Action::help || c.action == Action::version) {
      EXPECT_NE(line.text.find(c.text), std::string::npos) << shown << line.text;
    } else {
      // Print_policy rows land here too, so their text must be empty.
      EXPECT_EQ(line.text, c.text) << shown;
    }
  }
}

TEST(CommandLine, OnlyTheTestVariantMentionsItsSwitches) {
  EXPECT_EQ(parse_command_line({"--help"}, V::product).text.find("--automation"), std::string::npos);
  // An empty line parses to run, and -1 cannot be mistaken for an exit status of 0 to 255.
  EXPECT_EQ(answer_command_line(parse_command_line({}, V::product)), -1);
}
