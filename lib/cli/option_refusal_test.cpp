#include "lib/cli/option_refusal.hpp"

#include "lib/cli/refused_option.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const option kOptions[] = {
    {"registers", no_argument, nullptr, 'r'},  {"reset", no_argument, nullptr, 'R'},
    {"rate", required_argument, nullptr, 'a'}, {"count", required_argument, nullptr, 'n'},
    {"help", no_argument, nullptr, 'h'},       {nullptr, 0, nullptr, 0}};

// Runs getopt_long as our tools do (opterr off, ':' first) over `args`
// until it refuses one, and returns the refusal line; "" if none is refused.
std::string first_refusal(std::vector<std::string> args) {
  args.insert(args.begin(), "tool");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());
  optind = 0;  // a full reset, also of a group half read by the case before
  opterr = 0;
  while (true) {
    const int at = optind == 0 ? 1 : optind;
    const int c = getopt_long(argc, argv.data(), ":rRa:n:h", kOptions, nullptr);
    if (c == -1) return "";
    if (c == '?' || c == ':') {
      return option_refusal_line("tool", c, option_being_read(argv.data(), argc, at), kOptions);
    }
  }
}

TEST(OptionRefusal, EachFaultInTheGnuWording) {
  const struct {
    std::vector<std::string> args;
    const char *line;
  } cases[] = {
      {{"--xyz"}, "tool: unrecognized option '--xyz'"},
      {{"--xyz=3"}, "tool: unrecognized option '--xyz=3'"},
      {{"--re"}, "tool: option '--re' is ambiguous; possibilities: '--registers' '--reset'"},
      {{"--r=1"},
       "tool: option '--r=1' is ambiguous; possibilities: '--registers' '--reset' '--rate'"},
      {{"-x"}, "tool: invalid option -- 'x'"},
      {{"-rx"}, "tool: invalid option -- 'x'"},  // the letter, not the group
      {{"-n"}, "tool: option requires an argument -- 'n'"},
      {{"-rn"}, "tool: option requires an argument -- 'n'"},
      {{"--count"}, "tool: option '--count' requires an argument"},
      {{"--cou"}, "tool: option '--count' requires an argument"},  // named in full
      {{"--help=1"}, "tool: option '--help' doesn't allow an argument"},
      {{"--he=1"}, "tool: option '--help' doesn't allow an argument"},
      {{"--reg=1"}, "tool: option '--registers' doesn't allow an argument"},
      // The refused option is found past operands getopt_long permutes.
      {{"file", "more", "--bogus"}, "tool: unrecognized option '--bogus'"},
      {{"file", "-r", "--count"}, "tool: option '--count' requires an argument"},
  };
  for (const auto &c : cases) {
    std::string joined;
    for (const std::string &a : c.args) joined += a + " ";
    EXPECT_EQ(first_refusal(c.args), c.line) << joined;
  }
  // An exact name is itself, even when it begins a longer one.
  EXPECT_EQ(first_refusal({"--reset", "--rate", "5", "-n", "3"}), "");
}

TEST(OptionRefusal, PrintsTheLineAndTheHintAndExitsTwo) {
  optind = 0;
  opterr = 0;
  optopt = 'q';
  EXPECT_EXIT(refuse_option("de2reg", '?', "-q", kOptions), testing::ExitedWithCode(2),
              "^de2reg: invalid option -- 'q'\nTry 'de2reg --help' for more information.\n$");
  EXPECT_EXIT(usage_fault("de2reg", "unknown command 'frob'"), testing::ExitedWithCode(2),
              "^de2reg: unknown command 'frob'\nTry 'de2reg --help' for more information.\n$");
}

}  // namespace
