// The register library on the substitute driver de2drv: register requests
// answered on both paths, the identification block, requests that are not
// the board's left to the kernel, and de2drv's own command line.
#include "tests/da2vidu/harness.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace testkit;

const char kIdBlockHint[] =
    "de2drv: the identification block (0x400000 to 0x400077) is read-only: set it with de2drv "
    "--id, --revision and --desc\n";

const char kTryHelp[] = "Try 'de2drv --help' for more information.\n";

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Da2viduOnDriver : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason = needs_root("for network namespaces and /dev entries");
    if (!reason.empty()) GTEST_SKIP() << reason;
    ns_ = std::make_unique<NetNamespace>("de2t");
    ASSERT_TRUE(ns_->ok());
    ASSERT_TRUE(ns_->ip({"link", "add", "zo2v0", "type", "veth", "peer", "name", "zo2v1"}));
  }

  // de2probe under de2drv in the namespace, answering for `board`.
  RunResult probe(const std::string &board, const std::vector<std::string> &driver_options,
                  const std::vector<std::string> &probe_args) {
    std::vector<std::string> argv = {program_path("de2drv"), "-f", regs_.path(), "-i", board};
    argv = concat(argv, driver_options);
    argv.push_back("--");
    argv.push_back(test_program_path("de2probe"));
    return ns_->exec(concat(argv, probe_args));
  }

  RegisterFile regs_;
  std::unique_ptr<NetNamespace> ns_;
};

const std::vector<std::string> kIdentity = {"--id", "0x1234", "--revision",
                                            "7",    "--desc", "Test board"};
const std::vector<std::string> kSteps = {"open", "read",  "0x100", "write", "0x100", "0xCAFEF00D",
                                         "read", "0x100", "info",  "hello", "3",     "close"};
const char kAnswers[] =
    "read 0 0x00000000\n"
    "write 0\n"
    "read 0 0xcafef00d\n"
    "info id=0x00001234 rev=0x00000007 len=10 tail_zero=1 str=Test board\n";

TEST_F(Da2viduOnDriver, NetworkInterfacePath) {
  RunResult r = probe("zo2v0", kIdentity, concat({"zo2v0", "check"}, kSteps));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("check 0 is_netdev=1\n"
                               "open 0 fd=socket device=zo2v0 bound=0.0.0.0\n") +
                       kAnswers + "Hello world. Name=zo2v0 val=3\nhello val=10\nclose 0 closed\n");
  EXPECT_EQ(r.err, "Found net device: zo2v0\n");
  // The register lives in the file, host order at its address, for the next
  // process to read, here one that dropped root and bound by address.
  EXPECT_EQ(regs_.get(0x100), 0xCAFEF00Du);
  ASSERT_TRUE(ns_->ip({"addr", "add", "10.77.0.1/24", "dev", "zo2v0"}));
  r = probe("zo2v0", {}, {"--uid", "65534", "zo2v0", "net", "open", "read", "0x100", "close"});
  EXPECT_EQ(r.out, "open 0 fd=socket device= bound=10.77.0.1\nread 0 0xcafef00d\nclose 0 closed\n")
      << r.err;
}

TEST_F(Da2viduOnDriver, DevDevicePath) {
  DevFile dev(unique_name("de2d"));
  ASSERT_TRUE(dev.ok());
  RunResult r = probe(dev.name(), kIdentity, concat({dev.name(), "check"}, kSteps));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, std::string("check 0 is_netdev=0\nopen 0 fd=file\n") + kAnswers +
                       "Hello world. Name=" + dev.name() +
                       " val=3\nhello val=10\nclose 0 closed\n");
  EXPECT_EQ(r.err, "Found dev device: " + dev.name() + "\n");
  EXPECT_EQ(regs_.get(0x100), 0xCAFEF00Du);

  // A failed open leaves fd at -1, and closing that handle is harmless.
  std::string missing = unique_name("de2n");
  r = probe(missing, {}, {missing, "dev", "open", "close"});
  EXPECT_EQ(r.out, "open -1 fd=-1\nclose 0 closed\n");
  EXPECT_EQ(r.err, "fileno: creating descriptor: No such file or directory\n");
}

// The registers are put into the file directly, so the order is checked
// against the board's layout and not against de2drv's own packing.
TEST_F(Da2viduOnDriver, DescriptionByteOrderAndFullLength) {
  DevFile dev(unique_name("de2d"));
  ASSERT_TRUE(dev.ok());
  struct Case {
    const char *what;
    std::vector<unsigned> words;  // from register 0x400008 on
    std::string str;
  } cases[] = {
      {"A, B, C, D from the most significant byte down", {0x41424344, 0x45460000}, "ABCDEF"},
      {"all 112 bytes without a zero", std::vector<unsigned>(28, 0x61626364), ""},
  };
  for (int i = 0; i < 28; ++i) cases[1].str += "abcd";
  for (const Case &c : cases) {
    ASSERT_TRUE(regs_.put(0x400000, 0xDE2));
    for (unsigned k = 0; k < 28; ++k) {
      ASSERT_TRUE(regs_.put(0x400008 + 4 * k, k < c.words.size() ? c.words[k] : 0));
    }
    RunResult r = probe(dev.name(), {}, {dev.name(), "dev", "open", "info", "close"});
    EXPECT_EQ(r.out, "open 0 fd=file\ninfo id=0x00000de2 rev=0x00000000 len=" +
                         std::to_string(c.str.size()) + " tail_zero=1 str=" + c.str +
                         "\nclose 0 closed\n")
        << c.what << "\n"
        << r.err;
  }
}

// Only the board's requests are answered; the rest reach the kernel, and the
// driver's own refusals arrive as the library's perror line.
TEST_F(Da2viduOnDriver, RefusalsAndRequestsThatAreNotTheBoards) {
  struct Case {
    std::vector<std::string> probe;
    std::string out;
    std::string err;
  } cases[] = {
      {{"null", "dev", "open", "read", "0x100"},
       "open 0 fd=file\nread -1 0xdeadbeef\n",
       "sendpacket: ioctl failed: Inappropriate ioctl for device\n"},
      {{"zo2v1", "net", "open", "read", "0x100"},
       "open 0 fd=socket device=zo2v1 bound=0.0.0.0\nread -1 0xdeadbeef\n",
       "sendpacket: ioctl failed: Operation not supported\n"},
      // de2drv says how the identification block is set, ahead of each
      // refusal the library reports.
      {{"zo2v0", "net", "open", "write", "0x400000", "1", "write", "0x400074", "1"},
       "open 0 fd=socket device=zo2v0 bound=0.0.0.0\nwrite -1\nwrite -1\n",
       std::string(kIdBlockHint) + "sendpacket: ioctl failed: Operation not permitted\n" +
           kIdBlockHint + "sendpacket: ioctl failed: Operation not permitted\n"},
      {{"zo2v0", "net", "open", "read", "0x102"},
       "open 0 fd=socket device=zo2v0 bound=0.0.0.0\nread -1 0xdeadbeef\n",
       "sendpacket: ioctl failed: Invalid argument\n"},
  };
  for (const Case &c : cases) {
    RunResult r = probe("zo2v0", {}, c.probe);
    EXPECT_EQ(r.status, 0) << c.probe[0] << " " << c.probe.back();
    EXPECT_EQ(r.out, c.out) << c.probe[0] << " " << c.probe.back();
    EXPECT_EQ(r.err, c.err) << c.probe[0] << " " << c.probe.back();
  }
  EXPECT_EQ(regs_.get(0x400000), 0xDE200001u) << "a refused write reached the register file";
}

TEST(Da2viduDriverCommandLine, HelpErrorsAndExitStatus) {
  RegisterFile regs;
  std::string de2drv = program_path("de2drv");
  RunResult help = run_program({de2drv, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.rfind("Usage: de2drv ", 0), 0u) << help.out;
  EXPECT_EQ(help.err, "");
  RunResult version = run_program({de2drv, "--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out.rfind("de2drv (quemon-platform) ", 0), 0u) << version.out;
  EXPECT_EQ(version.out.find('\n'), version.out.size() - 1) << version.out;

  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  } bad[] = {
      {{"--bogus"}, "de2drv: unrecognized option '--bogus'"},
      {{"--id", "zz"}, "de2drv: bad --id value: zz"},
      {{"-f"}, "de2drv: option requires an argument -- 'f'"},
      {{"--desc", std::string(113, 'x')}, "de2drv: description longer than 112 characters"},
      // -n was the board name; now refused, never taken for something else.
      {{"-n", "zo2v0"}, "de2drv: invalid option -- 'n'"},
      {{"--name"}, "de2drv: option '--name' requires an argument"},
      {{"--na"}, "de2drv: option '--name' requires an argument"},
      {{"--re"}, "de2drv: option '--re' is ambiguous; possibilities: '--revision' '--reset'"},
      {{"--re=1"}, "de2drv: option '--re=1' is ambiguous; possibilities: '--revision' '--reset'"},
      {{"--reset=1"}, "de2drv: option '--reset' doesn't allow an argument"},
      {{"-i", "../zo2v0"}, "de2drv: bad board name: \"../zo2v0\""},
      {{"-i", ".."}, "de2drv: bad board name: \"..\""},
      {{"--name", std::string(17, 'x')},
       "de2drv: bad board name: \"" + std::string(17, 'x') + "\""},
      {{"-f", ""}, "de2drv: empty register file name"},  // not the default file
  };
  for (const Case &c : bad) {
    RunResult r = run_program(concat({de2drv, "-f", regs.path()}, c.args));
    EXPECT_EQ(r.status, 2) << c.first_line;
    EXPECT_EQ(r.err, c.first_line + "\n" + kTryHelp) << c.first_line;
  }

  // Without a command only the file is prepared: the default block, then
  // what the options set.
  RunResult prepared = run_program({de2drv, "-f", regs.path(), "--revision", "0x42"});
  EXPECT_EQ(prepared.status, 0) << prepared.err;
  EXPECT_EQ(regs.get(0x400000), 0xDE200001u);
  EXPECT_EQ(regs.get(0x400004), 0x42u);
  EXPECT_EQ(regs.get(0x400008), 0x44453220u);  // "DE2 "

  // The command's exit status is de2drv's.
  EXPECT_EQ(run_program({de2drv, "-f", regs.path(), "--", "sh", "-c", "exit 5"}).status, 5);
  RunResult missing = run_program({de2drv, "-f", regs.path(), "--", "/nonexistent/de2cmd"});
  EXPECT_EQ(missing.status, 127);
  EXPECT_EQ(missing.err, "de2drv: cannot run /nonexistent/de2cmd: No such file or directory\n");
}

}  // namespace

// As with de2reg: a refused letter inside a group is named by itself.
TEST(Da2viduDriverCommandLine, RefusedOptionIsNamedInsideAGroup) {
  RegisterFile regs;
  std::string de2drv = program_path("de2drv");
  for (const std::vector<std::string> &args :
       {std::vector<std::string>{"-xh"}, std::vector<std::string>{"-f", regs.path(), "-xf", "y"}}) {
    RunResult r = run_program(concat({de2drv}, args));
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_EQ(r.err, std::string("de2drv: invalid option -- 'x'\n") + kTryHelp) << args[0];
  }
}

// Inside a user namespace of one's own (the way to run de2drv without root)
// getuid() is 0, so a default register file named by it would be root's:
// root would later answer from a file another user owns, and a second user
// would be refused it. The default directory carries the user's id outside.
// Run in a mount namespace with a /tmp of its own, so no real file is met.
// The build may itself lie under /tmp, which the new mount hides: the
// program is reached through a descriptor of its directory opened before.
TEST(Da2viduDriverCommandLine, DefaultFileInAUserNamespaceIsTheUsersOwn) {
  std::string reason = needs_root("for network namespaces and /dev entries");
  if (!reason.empty()) GTEST_SKIP() << reason;
  const std::string as_nobody = "setpriv --reuid 65534 --regid 65534 --clear-groups ";
  if (run_program({"sh", "-c", as_nobody + "unshare -r true"}).status != 0) {
    GTEST_SKIP() << "user namespaces are not open to unprivileged users here";
  }
  const std::string bin_dir = std::filesystem::path(program_path("de2drv")).parent_path();
  RunResult r =
      run_program({"unshare", "-m", "sh", "-c",
                   "exec 3< '" + bin_dir + "' && mount -t tmpfs tmpfs /tmp && " + as_nobody +
                       "env -u XDG_RUNTIME_DIR unshare -r /proc/self/fd/3/de2drv && "
                       "stat -c '%u %a %n' /tmp/* /tmp/de2drv-65534/*"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "65534 700 /tmp/de2drv-65534\n65534 600 /tmp/de2drv-65534/de2drv.regs\n")
      << r.err;
}

// A caller may hand de2drv ignored signals (a shell does so for SIGINT in a
// background job). With SIGCHLD ignored de2drv must still wait for its
// command and pass on its status, and the command gets the signals as de2drv
// got them.
TEST(Da2viduDriverCommandLine, SignalsIgnoredByTheCallerReachTheCommand) {
  RegisterFile regs;
  std::vector<std::string> ignoring = {"env",
                                       "--ignore-signal=INT",
                                       "--ignore-signal=CHLD",
                                       program_path("de2drv"),
                                       "-f",
                                       regs.path(),
                                       "--"};
  RunResult r = run_program(concat(ignoring, {"sh", "-c", "exit 5"}));
  EXPECT_EQ(r.status, 5) << r.err;
  EXPECT_EQ(r.err, "");
  r = run_program(concat(ignoring, {"sed", "-n", "s/^SigIgn:\t//p", "/proc/self/status"}));
  ASSERT_EQ(r.status, 0) << r.err;
  unsigned long long ignored = std::stoull(r.out, nullptr, 16);
  EXPECT_TRUE(ignored & (1ull << (SIGINT - 1))) << "SigIgn " << r.out;
  EXPECT_TRUE(ignored & (1ull << (SIGCHLD - 1))) << "SigIgn " << r.out;
  // de2drv blocks SIGCHLD for itself; the command gets the mask de2drv got.
  r = run_program(concat(ignoring, {"sed", "-n", "s/^SigBlk:\t//p", "/proc/self/status"}));
  EXPECT_EQ(r.out, "0000000000000000\n") << r.err;
}

// The library follows a symbolic link at /dev/NAME (check_iface and the
// open both do), so the driver answers for the file the link leads to, not
// for the name the descriptor shows.
TEST_F(Da2viduOnDriver, DevEntryThatIsASymbolicLinkIsAnswered) {
  DevFile target(unique_name("de2d"));
  ASSERT_TRUE(target.ok());
  const std::string link = unique_name("de2l");
  ASSERT_EQ(symlink(("/dev/" + target.name()).c_str(), ("/dev/" + link).c_str()), 0);
  RunResult r =
      probe(link, {}, {link, "check", "open", "write", "0x100", "0x77", "read", "0x100", "close"});
  unlink(("/dev/" + link).c_str());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "check 0 is_netdev=0\nopen 0 fd=file\nwrite 0\nread 0 0x00000077\nclose 0 closed\n");
  EXPECT_EQ(r.err, "Found dev device: " + link + "\n");
  EXPECT_EQ(regs_.get(0x100), 0x77u);
}

// A process that the command leaves behind, here one the kernel hands to
// a new parent, is still served when it makes its request after the command
// has ended: de2drv waits for it, then ends with the command's status.
TEST(Da2viduDriverLifetime, ProcessThatOutlivesTheCommandIsAnswered) {
  std::string reason = needs_root("for network namespaces and /dev entries");
  if (!reason.empty()) GTEST_SKIP() << reason;
  RegisterFile regs;
  DevFile dev(unique_name("de2d"));
  ASSERT_TRUE(dev.ok());
  TempDir dir("de2drv-life");
  // The late process's streams go to a file, so the test's pipes close when
  // de2drv ends and not when that process does.
  auto late_write = [&](const std::string &out, const std::string &delay) {
    return "(sleep " + delay + "; exec '" + program_path("de2reg") + "' -i " + dev.name() +
           " write 0x100 0x5A) >'" + out + "' 2>&1 </dev/null &";
  };
  const std::string late = late_write(dir.file("late.out"), "0.3");
  RunResult r = run_program({program_path("de2drv"), "-f", regs.path(), "-i", dev.name(), "--",
                             "sh", "-c", "(" + late + "); exit 3"});
  EXPECT_EQ(r.status, 3) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_GE(r.seconds, 0.3) << "de2drv ended before the process it served";
  EXPECT_EQ(regs.get(0x100), 0x5Au);
  EXPECT_EQ(read_file(dir.file("late.out")), "Found dev device: " + dev.name() + "\n");

  // Killed, de2drv answers no more: a later request fails with ENOSYS, as
  // the page says.
  Process killed({program_path("de2drv"), "-f", regs.path(), "-i", dev.name(), "--", "sh", "-c",
                  "(" + late_write(dir.file("late2.out"), "1") + "); exit 0"});
  // The shell makes the file as it starts the late process.
  ASSERT_TRUE(wait_until(5, [&] { return access(dir.file("late2.out").c_str(), F_OK) == 0; }));
  killed.signal(SIGTERM);
  EXPECT_EQ(killed.wait().status, 128 + SIGTERM);
  const std::string refused =
      "Found dev device: " + dev.name() + "\nsendpacket: ioctl failed: Function not implemented\n";
  EXPECT_TRUE(wait_until(5, [&] { return read_file(dir.file("late2.out")) == refused; }))
      << read_file(dir.file("late2.out"));
}
