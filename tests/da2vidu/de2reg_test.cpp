// de2reg end to end: its bad-input table, and reads, writes and info on the
// substitute driver over both paths.
#include "tests/da2vidu/harness.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using namespace testkit;

const char kIdBlockHint[] =
    "de2drv: the identification block (0x400000 to 0x400077) is read-only: set it with de2drv "
    "--id, --revision and --desc\n";

const char kTryHelp[] = "Try 'de2reg --help' for more information.\n";

// One line naming the fault, then where the usage is; never the usage
// itself, which would push that line off a small terminal.
TEST(Da2viduDe2reg, BadInputGetsOneLineAndAHint) {
  std::string de2reg = program_path("de2reg");
  RunResult help = run_program({de2reg, "--help"});
  ASSERT_EQ(help.status, 0);
  ASSERT_EQ(help.out.rfind("Usage: de2reg [-i NAME] read ADDR...\n", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");

  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, "missing command"},
      {{"-i", "zo2v0"}, "missing command"},
      {{"frob"}, "unknown command: frob"},
      {{"read"}, "read: missing address"},
      {{"read", "0x3"}, "address not a multiple of 4: 0x3"},
      {{"read", "6"}, "address not a multiple of 4: 6"},
      {{"read", "0x10", "zz"}, "bad address: zz"},
      {{"read", "-4"}, "bad address: -4"},
      {{"read", "0x100000000"}, "bad address: 0x100000000"},
      {{"write"}, "write: missing address"},
      {{"write", "0x10"}, "write: missing value"},
      {{"write", "0x11", "1"}, "address not a multiple of 4: 0x11"},
      {{"write", "0x10", "0xZZ"}, "bad value: 0xZZ"},
      {{"write", "0x10", "1", "2"}, "write: unexpected argument: 2"},
      {{"info", "x"}, "info: unexpected argument: x"},
      {{"-i"}, "option requires an argument -- 'i'"},
      {{"-x", "info"}, "invalid option -- 'x'"},
      // Options may follow the command; a missing value is named as typed.
      {{"info", "-x"}, "invalid option -- 'x'"},
      {{"info", "--name"}, "option '--name' requires an argument"},
      {{"info", "--na"}, "option '--name' requires an argument"},
      {{"read", "0x10", "-n", "2"}, "invalid option -- 'n'"},
      // A negative number is a bad operand, not an unknown option.
      {{"write", "-8", "1"}, "bad address: -8"},
      {{"write", "0x10", "-1"}, "bad value: -1"},
      {{"read", "0x10", "-4"}, "bad address: -4"},
      {{"info", "-1"}, "invalid option -- '1'"},
      {{"info", "--help=1"}, "option '--help' doesn't allow an argument"},
      {{"--bogus", "info"}, "unrecognized option '--bogus'"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {de2reg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 2) << c.line;
    EXPECT_EQ(r.out, "") << c.line;
    EXPECT_EQ(r.err, "de2reg: " + c.line + "\n" + kTryHelp) << c.line;
  }
}

TEST(Da2viduDe2reg, OnTheSubstituteDriver) {
  std::string reason = needs_root("for network namespaces and /dev entries");
  if (!reason.empty()) GTEST_SKIP() << reason;
  RegisterFile regs;
  DevFile dev(unique_name("de2d"));
  ASSERT_TRUE(dev.ok());
  // Each run is a process of its own; the registers last in the file.
  auto de2reg = [&](const std::vector<std::string> &args) {
    std::vector<std::string> argv = {
        program_path("de2drv"), "-f", regs.path(), "-i", dev.name(), "--",
        program_path("de2reg"), "-i", dev.name()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv);
  };
  const std::string found = "Found dev device: " + dev.name() + "\n";

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {{"write", "0x20", "0xCAFEF00D"}, 0, "", found},
      {{"write", "36", "4294967295"}, 0, "", found},
      {{"read", "0x20", "0x24", "0x28"},
       0,
       "0x00000020 0xcafef00d\n0x00000024 0xffffffff\n0x00000028 0x00000000\n",
       found},
      {{"info"},
       0,
       "device id: 0xde200001\nrevision: 0x00000100\ndescription: DE2 substitute board (de2drv)\n",
       found},
      // The identification block is read-only: de2drv says how it is set,
      // then the library's line, status 1.
      {{"write", "0x400000", "1"},
       1,
       "",
       found + kIdBlockHint + "sendpacket: ioctl failed: Operation not permitted\n"},
  };
  for (const Case &c : cases) {
    RunResult r = de2reg(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.out, c.out) << c.args[0] << " " << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[0] << " " << c.args[1];
  }

  // A driver that does not answer for the device: the kernel refuses.
  RunResult r = run_program({program_path("de2drv"), "-f", regs.path(), "-i", "someother", "--",
                             program_path("de2reg"), "-i", dev.name(), "read", "0x20"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, found + "sendpacket: ioctl failed: Inappropriate ioctl for device\n" +
                       "de2reg: no board driver answers on " + dev.name() +
                       "; without a board, use the substitute driver: de2drv -i " + dev.name() +
                       " -- de2reg -i " + dev.name() + " ...\n");
}

// No interface or /dev entry of the name, with or without the substitute
// driver: after the library's own line, how to name one or make one. A path
// under /dev, which ip cannot make, and a name too long for an interface
// get the library's line alone.
TEST(Da2viduDe2reg, MissingNameGetsAHint) {
  // The veth's other end is named within an interface name's 15 characters.
  const auto hint = [](const std::string &name, const std::string &peer) {
    return "de2reg: no network interface or /dev entry is called " + name +
           ": name another with -i NAME, or make one for de2drv to answer on (ip link add " + name +
           " type veth peer name " + peer + ", or touch /dev/" + name + ")\n";
  };
  std::string missing = "dn" + std::to_string(getpid());
  missing.resize(13, 'q');  // too long for "-peer" to follow within 15
  const std::string shorter = "dh" + std::to_string(getpid() % 100000);
  RegisterFile regs;
  const struct {
    std::vector<std::string> argv;
    std::string name, peer;
  } runs[] = {
      {{program_path("de2reg"), "-i", missing, "info"}, missing, "de2peer"},
      {{program_path("de2reg"), "-i", shorter, "info"}, shorter, shorter + "-peer"},
      {{program_path("de2drv"), "-f", regs.path(), "-i", missing, "--", program_path("de2reg"),
        "-i", missing, "read", "0x10"},
       missing,
       "de2peer"},
  };
  for (const auto &run : runs) {
    RunResult r = run_program(run.argv);
    EXPECT_EQ(r.status, 1) << run.name;
    EXPECT_EQ(r.out, "") << run.name;
    EXPECT_EQ(r.err, "Can't find device: " + run.name + "\n" + hint(run.name, run.peer))
        << run.name;
  }
  for (const std::string &name : {std::string("pts/de2-none"), std::string(16, 'x')}) {
    RunResult r = run_program({program_path("de2reg"), "-i", name, "info"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "Can't find device: " + name + "\n") << name;
  }
}

// Without -i, de2reg takes zo2v0, here a veth interface in a namespace.
TEST(Da2viduDe2reg, DefaultInterfaceOverTheNetworkPath) {
  std::string reason = needs_root("for network namespaces and /dev entries");
  if (!reason.empty()) GTEST_SKIP() << reason;
  NetNamespace ns("de2t");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.ip({"link", "add", "zo2v0", "type", "veth", "peer", "name", "zo2v1"}));
  RegisterFile regs;
  ASSERT_TRUE(regs.put(0x400000, 0x0BAD1D));
  RunResult r = ns.exec({program_path("de2drv"), "-f", regs.path(), "--", program_path("de2reg"),
                         "write", "0x400078", "0x55"});
  EXPECT_EQ(r.status, 0) << r.err;
  r = ns.exec({program_path("de2drv"), "-f", regs.path(), "--", program_path("de2reg"), "read",
               "0x400078", "0x400000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "0x00400078 0x00000055\n0x00400000 0x000bad1d\n");
  EXPECT_EQ(r.err, "Found net device: zo2v0\n");
  // Without the driver, veth itself refuses the request.
  r = ns.exec({program_path("de2reg"), "read", "0x400078"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Found net device: zo2v0\nsendpacket: ioctl failed: Operation not supported\n"
            "de2reg: no board driver answers on zo2v0; without a board, use the substitute "
            "driver: de2drv -- de2reg ...\n");
}

}  // namespace

// A refused letter inside a group of short options is named by itself, not
// by whatever argument came before the group.
TEST(Da2viduDe2reg, RefusedOptionIsNamedInsideAGroup) {
  std::string de2reg = program_path("de2reg");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"-xh", "info"}, "invalid option -- 'x'"},
      {{"-i", "zo2v0", "-xi", "zo2v1", "info"}, "invalid option -- 'x'"},
      {{"--bogus=1", "info"}, "unrecognized option '--bogus=1'"},
  };
  for (const Case &c : cases) {
    std::vector<std::string> argv = {de2reg};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.err, "de2reg: " + c.line + "\n" + kTryHelp) << c.args[0];
  }
}

// read_info does not report its reads, so info must find a refused register
// of the block itself: a register file that ends inside the last
// description word makes the substitute driver refuse that one read.
TEST(Da2viduDe2reg, InfoFailsWhenADescriptionRegisterIsRefused) {
  std::string reason = needs_root("for network namespaces and /dev entries");
  if (!reason.empty()) GTEST_SKIP() << reason;
  RegisterFile regs;
  DevFile dev(unique_name("de2d"));
  ASSERT_TRUE(dev.ok());
  ASSERT_EQ(run_program({program_path("de2drv"), "-f", regs.path()}).status, 0);
  ASSERT_EQ(truncate(regs.path().c_str(), 0x400075), 0);
  RunResult r = run_program({program_path("de2drv"), "-f", regs.path(), "-i", dev.name(), "--",
                             program_path("de2reg"), "-i", dev.name(), "info"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "Found dev device: " + dev.name() + "\nsendpacket: ioctl failed: Input/output error\n");
}

// Long options, options after the command, and --version. Every read of a
// refused list fails, but the pointer to de2drv comes once.
TEST(Da2viduDe2reg, LongOptionsOptionsAfterTheCommandAndVersion) {
  std::string de2reg = program_path("de2reg");
  RunResult version = run_program({de2reg, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("de2reg (quemon-platform) ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;
  EXPECT_EQ(version.err, "");

  std::string reason = needs_root("for network namespaces and /dev entries");
  if (!reason.empty()) GTEST_SKIP() << reason;
  RegisterFile regs;
  ASSERT_TRUE(regs.put(0x30, 0x1234));
  DevFile dev(unique_name("de2d"));
  ASSERT_TRUE(dev.ok());
  const std::string found = "Found dev device: " + dev.name() + "\n";
  std::vector<std::vector<std::string>> spellings = {
      {"read", "0x30", "-i", dev.name()},
      {"read", "0x30", "--name", dev.name()},
      {"--name=" + dev.name(), "read", "0x30"},
      {"read", "--na", dev.name(), "0x30"},
  };
  for (const std::vector<std::string> &args : spellings) {
    std::vector<std::string> argv = {
        program_path("de2drv"), "-f", regs.path(), "--name", dev.name(), "--", de2reg};
    argv.insert(argv.end(), args.begin(), args.end());
    RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, "0x00000030 0x00001234\n") << args[0] << " " << args[1];
    EXPECT_EQ(r.err, found) << args[0] << " " << args[1];
  }

  RunResult r = run_program({de2reg, "read", "0x30", "0x34", "-i", dev.name()});
  const std::string refused = "sendpacket: ioctl failed: Inappropriate ioctl for device\n";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, found + refused + "de2reg: no board driver answers on " + dev.name() +
                       "; without a board, use the substitute driver: de2drv -i " + dev.name() +
                       " -- de2reg -i " + dev.name() + " ...\n" + refused);
}
