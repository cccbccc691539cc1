// softcpu-run as a user meets it: output, exit status and messages.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/testkit.hpp"

namespace {

struct Outcome {
  int status = -1;
  std::string out;  // standard output, then standard error
};

// Runs softcpu-run with args split at spaces (no argument holds one).
Outcome run(const std::string &args) {
  std::vector<std::string> argv = {testkit::programPath("softcpu-run")};
  std::istringstream words(args);
  for (std::string word; words >> word;) argv.push_back(word);
  testkit::RunOptions together;
  together.stderr_to_stdout = true;
  const testkit::RunResult r = testkit::runProgram(argv, together);
  return {r.status, r.out};
}

const std::string kPlain = std::string(SOFTCPU_IMAGE_DIR) + "/bitstep.elf";
const std::string kWsll = std::string(SOFTCPU_IMAGE_DIR) + "/bitstep_wsll.elf";

TEST(SoftcpuRun, PrintsResultAndInstructionCount) {
  Outcome r = run(kPlain + " arshift -8 1");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("result 0xfffffffb -5\ninstructions ", 0), 0u) << r.out;

  r = run("--allow-sll2 " + kWsll + " div_rshift_wsll 0xFFFFFFFF 3");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out.rfind("result 0x55555555 1431655765\n", 0), 0u) << r.out;

  // The count is the model's: lshift(1, 0) is 5 instructions.
  r = run("-r " + kPlain + " lshift 1 0");
  EXPECT_EQ(r.out, "result 0x00000001 1\ninstructions 5\n"
                   "changed v0 0x5a000002 -> 0x00000001\n"
                   "changed t0 0x5a000008 -> 0x00000000\n"
                   "changed t1 0x5a000009 -> 0x00000000\n");
}

TEST(SoftcpuRun, FaultsExitWithStatus1) {
  const struct {
    std::string args;
    const char *message;
  } cases[] = {
      {kWsll + " div_rshift_wsll 9 3", "shift instruction not allowed in this build: sll by 2"},
      {kPlain + " nothing_here 1", "no symbol nothing_here in the image"},
      {"-m 100 " + kPlain + " lshift 1 1000", "instruction limit reached (100)"},
      {std::string(SOFTCPU_IMAGE_DIR) + "/missing.elf lshift", "cannot open"},
  };
  for (const auto &c : cases) {
    const Outcome r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args << "\n" << r.out;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.args << "\n" << r.out;
    EXPECT_EQ(r.out.rfind("softcpu-run: ", 0), 0u) << r.out;
  }
}

TEST(SoftcpuRun, BadCommandLinesExitWithStatus2) {
  for (const std::string &args : {std::string(""), kPlain, "--bogus " + kPlain + " lshift",
                                 kPlain + " lshift 1 2 3 4 5", kPlain + " lshift 12abc",
                                 kPlain + " lshift 0x100000000", "--tid=x " + kPlain + " lshift",
                                 "-m -1 " + kPlain + " lshift 1 1", "-m 0 " + kPlain + " lshift 1 1"}) {
    const Outcome r = run(args);
    EXPECT_EQ(r.status, 2) << "'" << args << "'\n" << r.out;
    EXPECT_NE(r.out.find("Try 'softcpu-run --help'"), std::string::npos) << r.out;
  }
  const Outcome help = run("--help");
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: softcpu-run ", 0), 0u) << help.out;
}

}  // namespace
