// quemon installed set-user-ID root and run by an unprivileged user gives
// up root for good: it cannot read a file the user cannot read, and after
// the live open it runs with the user's IDs only.

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/capture_writer.hpp"
#include "tests/support/testkit.hpp"

namespace {

using namespace testkit;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

class SetuidQuemon : public ::testing::Test {
protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "needs root to install a set-user-ID copy of quemon";
    }
    setpriv = systemProgram("setpriv");
    if (setpriv.empty()) {
      GTEST_SKIP() << "setpriv (util-linux) not found";
    }
    chmod(dir.path().c_str(), 0755);
    copy = dir.file("quemon");
    std::filesystem::copy_file(programPath("quemon"), copy);
    ASSERT_EQ(chown(copy.c_str(), 0, 0), 0);
    ASSERT_EQ(chmod(copy.c_str(), 04755), 0);

    // A one-frame capture, in two copies: readable by all, and root's only.
    std::vector<uint8_t> f(116, 0);
    f[12] = 0x99;
    f[13] = 0x99;
    f[112] = 0xC0; // a drop on queue 0 at time 0
    open_file = dir.file("open.pcap");
    closed_file = dir.file("closed.pcap");
    writeCapture(open_file, {{f, 116}});
    writeCapture(closed_file, {{f, 116}});
    chmod(open_file.c_str(), 0644);
    chmod(closed_file.c_str(), 0600);
  }

  /// argv run as nobody:nogroup with no supplementary groups.
  std::vector<std::string> asNobody(const std::vector<std::string> &argv) {
    return asUser(kNobody, kNogroup, argv);
  }

  TempDir dir;
  std::string setpriv, copy, open_file, closed_file;
};

TEST_F(SetuidQuemon, CannotReadAFileTheUserCannotRead) {
  const RunResult readable = runProgram(asNobody({copy, "-o", open_file}));
  EXPECT_EQ(readable.status, 0) << readable.err;
  EXPECT_EQ(readable.out, "Reading from file " + open_file + ".\nD 0 0 0 0 0\n");

  const RunResult closed = runProgram(asNobody({copy, "-o", closed_file}));
  EXPECT_EQ(closed.status, 1) << closed.out << closed.err;
  EXPECT_EQ(closed.out, "Reading from file " + closed_file +
                            ".\ncouldn't open offline file for processing. Error: " + closed_file +
                            ": Permission denied\n");
}

TEST_F(SetuidQuemon, LiveRunKeepsOnlyTheUsersIds) {
  NetNamespace ns("qm-setuid");
  ASSERT_TRUE(ns.ok()) << ns.error();
  Process p(ns.inside(asNobody({copy, "-i", "lo", "-r", "2"})));
  // The first line goes out once the capture is open and root is gone.
  waitUntil(10, [&] { return p.outSoFar().find("Opening interface:lo\n") != std::string::npos; },
            0.01);
  const std::string status = readFile("/proc/" + std::to_string(p.pid()) + "/status");
  const RunResult r = p.wait();
  ASSERT_EQ(r.status, 0) << r.out << r.err; // the open worked: the copy was set-user-ID root
  EXPECT_NE(status.find("\nUid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nGid:\t65534\t65534\t65534\t65534\n"), std::string::npos) << status;
  EXPECT_NE(r.err.find("Pcap stats: "), std::string::npos) << r.err;
}

} // namespace
