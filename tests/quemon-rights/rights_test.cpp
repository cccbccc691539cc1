// quemon started with rights its user does not have, the two ways it can be
// installed for live capture without sudo: set-user-ID root, and with the
// file capabilities cap_net_raw,cap_net_admin. Run by uid 65534, a copy
// opens nothing but a network interface of the kernel, reads no file the
// user cannot read, after the live open keeps the user's IDs and no
// capability, and lets no process of that same user ptrace it or take its
// descriptors, while capture on an interface still works.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/event-frame/event_frame_layout.hpp"
#include "tests/support/capture_writer.hpp"
#include "tests/support/event_frames.hpp"
#include "tests/support/testkit.hpp"

namespace {

using namespace testkit;

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

enum class Rights { kSetUserIdRoot, kFileCapabilities };

std::string rights_name(const ::testing::TestParamInfo<Rights> &info) {
  return info.param == Rights::kSetUserIdRoot ? "kSetUserIdRoot" : "kFileCapabilities";
}

/// The two lines, on standard error, of a live open refused for name.
std::string refused_open(const std::string &name) {
  return "pcap_open_live(): " + name +
         ": not a network interface\nThis error may be caused by a non-root user running this "
         "file.  Make sure that this binary is SETUID.";
}

/// A field of /proc/PID/status ("Uid", "CapEff", ...), tabs and all; "" when absent.
std::string status_field(const std::string &status, const std::string &field) {
  const std::string key = "\n" + field + ":\t";
  const size_t at = status.find(key);
  if (at == std::string::npos) {
    return "";
  }
  const size_t from = at + key.size();
  return status.substr(from, status.find('\n', from) - from);
}

/// A listening unix socket at path, mode 0600 (root's only).
class RootOnlySocket {
 public:
  explicit RootOnlySocket(const std::string &path) {
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof addr.sun_path) {
      return;
    }
    path.copy(addr.sun_path, path.size());
    ok_ = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
          chmod(path.c_str(), 0600) == 0 && listen(fd_, 4) == 0;
  }
  ~RootOnlySocket() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  RootOnlySocket(const RootOnlySocket &) = delete;
  RootOnlySocket &operator=(const RootOnlySocket &) = delete;

  bool ok() const { return ok_; }
  /// Accepts (and closes at once, so the peer does not wait) every
  /// connection that came in; whether there was any.
  bool accepted_any() {
    bool any = false;
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        return any;
      }
      close(c);
      any = true;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class RaisedRightsQuemon : public ::testing::TestWithParam<Rights> {
 protected:
  void SetUp() override {
    const std::string why = needs_root("to install a set-user-ID or capabilities copy of quemon");
    if (!why.empty()) {
      GTEST_SKIP() << why;
    }
    if (system_program("setpriv").empty()) {
      GTEST_SKIP() << "setpriv (util-linux) not found";
    }
    // The copy lives where uid 65534 can reach it: the build tree may not
    // be (a clone under /root is mode 0700).
    ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
    copy_ = dir_.file("quemon");
    std::filesystem::copy_file(program_path("quemon"), copy_);
    ASSERT_EQ(chown(copy_.c_str(), 0, 0), 0);
    if (GetParam() == Rights::kSetUserIdRoot) {
      ASSERT_EQ(chmod(copy_.c_str(), 04755), 0);
    } else {
      const std::string setcap = system_program("setcap");
      if (setcap.empty()) {
        GTEST_SKIP() << "setcap (libcap2-bin) not found";
      }
      ASSERT_EQ(chmod(copy_.c_str(), 0755), 0);
      const RunResult r = run_program({setcap, "cap_net_raw,cap_net_admin=ep", copy_});
      if (r.status != 0) {
        GTEST_SKIP() << "the file system of " << dir_.path()
                     << " keeps no file capabilities: " << r.err;
      }
    }
    // Root's own directory, where nothing run for nobody may write or connect.
    secret_ = dir_.file("secret");
    ASSERT_EQ(mkdir(secret_.c_str(), 0700), 0);
  }

  std::vector<std::string> as_nobody(const std::vector<std::string> &argv) const {
    return as_user(kNobody, kNogroup, argv);
  }

  /// The copy as uid 65534 with args, inside ns when given.
  std::vector<std::string> quemon(const std::vector<std::string> &args,
                                  const NetNamespace *ns = nullptr) const {
    std::vector<std::string> argv = {copy_};
    argv.insert(argv.end(), args.begin(), args.end());
    return ns == nullptr ? as_nobody(argv) : ns->inside(as_nobody(argv));
  }

  TempDir dir_;
  std::string copy_, secret_;
};

// The capture library hands "dbus://ADDRESS" to libdbus, which for a
// unixexec address starts the program named and for a unix address
// connects to the socket, during the live open and so with quemon's rights.
TEST_P(RaisedRightsQuemon, DbusNamesStartNothingAndReachNothing) {
  // Started with root's rights, this shell would write the file into root's
  // directory.
  const std::string made = secret_ + "/made-by-the-shell";
  const std::string exec_name = "dbus://unixexec:path=/bin/sh,argv1=-p,argv2=-c,argv3=id%3e" + made;
  ASSERT_LT(exec_name.size(), 200u) << "the error line would show the name cut short";
  RunOptions limited;
  limited.timeout_seconds = 60;
  const RunResult exec_run = run_program(quemon({"-i", exec_name, "-r", "1"}), limited);
  // A shell that was started may still be on its way when quemon has ended.
  wait_until(0.5, [&] { return std::filesystem::exists(made); });
  EXPECT_FALSE(std::filesystem::exists(made)) << read_file(made);
  EXPECT_EQ(exec_run.status, 1);
  EXPECT_EQ(exec_run.out, "Running for 1 seconds.\nOpening interface:" + exec_name + "\n");
  EXPECT_EQ(exec_run.err, refused_open(exec_name));

  RootOnlySocket bus(secret_ + "/bus");
  ASSERT_TRUE(bus.ok());
  const std::string unix_name = "dbus://unix:path=" + secret_ + "/bus";
  Process p(quemon({"-i", unix_name, "-r", "1"}));
  // A connection is answered by closing it, so that a libdbus that got
  // through gives up at once rather than wait for the bus to reply.
  bool connected = false;
  RunResult unix_run;
  while (!p.wait_for(0.02, &unix_run)) {
    connected = bus.accepted_any() || connected;
  }
  connected = bus.accepted_any() || connected;
  EXPECT_FALSE(connected) << "quemon connected to root's socket for uid 65534";
  EXPECT_EQ(unix_run.status, 1);
  EXPECT_EQ(unix_run.err, refused_open(unix_name));
}

// Names the capture library reads as a source of its own, and names that
// are no interface of the kernel, with the two lines of a failed open.
TEST_P(RaisedRightsQuemon, OpensOnlyANetworkInterface) {
  NetNamespace ns("qm-rights");
  ASSERT_TRUE(ns.ok()) << ns.error();
  for (const std::string name : {"any", "nflog:5", "nfqueue:7", "nflog", "usbmon0", "bluetooth0",
                                 "bluetooth-monitor", "dbus-system", "dbus-session", "nosuch0",
                                 "lo:", "lo/", "./lo", "../lo", "/sys/class/net/lo", "lo "}) {
    SCOPED_TRACE(name);
    RunOptions limited;
    limited.timeout_seconds = 30;
    const RunResult r = run_program(quemon({"-i", name, "-r", "1"}, &ns), limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Running for 1 seconds.\nOpening interface:" + name + "\n");
    EXPECT_EQ(r.err, refused_open(name));
  }
}

// Root running quemon itself keeps what the capture library offers.
TEST_P(RaisedRightsQuemon, RootRunningItDirectlyKeepsEverySource) {
  NetNamespace ns("qm-rights");
  ASSERT_TRUE(ns.ok()) << ns.error();
  RunOptions limited;
  limited.timeout_seconds = 30;
  const RunResult r = ns.exec({copy_, "-i", "any", "-r", "1"}, limited);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Running for 1 seconds.\nOpening interface:any\n");
  EXPECT_NE(r.err.find("Pcap stats: "), std::string::npos) << r.err;
}

TEST_P(RaisedRightsQuemon, CannotReadAFileTheUserCannotRead) {
  // A one-frame capture, in two copies: readable by all, and root's only.
  const std::vector<uint8_t> f =
      testkit::event_frame({event_frame::event_word(event_frame::kDrop, 0, 0, 0)});
  const std::string open_file = dir_.file("open.pcap");
  const std::string closed_file = dir_.file("closed.pcap");
  write_capture(open_file, {{f, 116}});
  write_capture(closed_file, {{f, 116}});
  chmod(open_file.c_str(), 0644);
  chmod(closed_file.c_str(), 0600);

  const RunResult readable = run_program(quemon({"-o", open_file}));
  EXPECT_EQ(readable.status, 0) << readable.err;
  EXPECT_EQ(readable.out, "Reading from file " + open_file + ".\nD 0 0 0 0 0\n");

  const RunResult closed = run_program(quemon({"-o", closed_file}));
  EXPECT_EQ(closed.status, 1) << closed.out << closed.err;
  EXPECT_EQ(closed.out, "Reading from file " + closed_file +
                            ".\ncouldn't open offline file for processing. Error: " + closed_file +
                            ": Permission denied\n");
}

// The veth pair qsend -> qcap in `ns`, up, with no IPv6 chatter on it, so
// every frame is one of ours (the files are missing when the kernel has no
// IPv6, and then so is the chatter).
void set_up_quiet_pair(const NetNamespace &ns) {
  ns.run({"/bin/sh", "-c",
          "for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; "
          "done 2>/dev/null; true"});
  ASSERT_TRUE(ns.ip({"link", "add", "qsend", "type", "veth", "peer", "name", "qcap"}));
  ASSERT_TRUE(ns.ip({"link", "set", "qsend", "up"}));
  ASSERT_TRUE(ns.ip({"link", "set", "qcap", "up"}));
}

// On a veth pair in a private namespace: the frames evgen sends are
// decoded, and while it captures quemon holds the user's IDs and no
// capability at all.
TEST_P(RaisedRightsQuemon, CapturesOnAnInterfaceWithTheUsersRightsOnly) {
  if (!std::filesystem::exists(program_path("evgen"))) {
    GTEST_FAIL() << "evgen not built at " << program_path("evgen");
  }
  NetNamespace ns("qm-rights");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_NO_FATAL_FAILURE(set_up_quiet_pair(ns));

  const std::string head = "Running for 3 seconds.\nOpening interface:qcap\n";
  Process q(quemon({"-i", "qcap", "-r", "3"}, &ns));
  // What quemon printed so far goes out once the capture is open and the
  // rights are gone.
  ASSERT_TRUE(wait_until(20, [&] { return q.out_so_far() == head; }))
      << q.out_so_far() << q.err_so_far();
  const std::string expect = dir_.file("expect.txt");
  const RunResult sent = ns.exec(
      {program_path("evgen"), "-i", "qsend", "-n", "200", "--seed", "5", "--expect", expect});
  ASSERT_EQ(sent.status, 0) << sent.err;
  // In the middle of the capture, with frames already taken.
  const std::string status = read_file("/proc/" + std::to_string(q.pid()) + "/status");
  const RunResult r = q.wait();
  ASSERT_FALSE(status.empty()) << "quemon ended before its rights could be looked at";

  ASSERT_EQ(r.status, 0) << r.out << r.err;  // the open worked: the copy had its rights
  EXPECT_EQ(status_field(status, "Uid"), "65534\t65534\t65534\t65534") << status;
  EXPECT_EQ(status_field(status, "Gid"), "65534\t65534\t65534\t65534") << status;
  for (const char *set : {"CapInh", "CapPrm", "CapEff", "CapAmb"}) {
    EXPECT_EQ(status_field(status, set), "0000000000000000") << set << "\n" << status;
  }
  EXPECT_GT(read_file(expect).size(), 1000u);
  EXPECT_TRUE(r.out == head + read_file(expect)) << "lines differ from evgen's expectation";
  EXPECT_NE(r.err.find("Pcap stats: 200 packets captured.  Dropped 0"), std::string::npos) << r.err;
}

/// The thread IDs of process pid, from /proc/PID/task.
std::vector<std::string> threads_of(pid_t pid) {
  std::vector<std::string> tids;
  std::error_code none;
  for (const auto &entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", none)) {
    tids.push_back(entry.path().filename());
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

/// Whether Yama lets a process ptrace only its own descendants (or less):
/// then a plain process of the same user is out of reach as well.
bool yama_restricts_ptrace() {
  const std::string scope = read_file("/proc/sys/kernel/yama/ptrace_scope");
  return !scope.empty() && scope[0] != '0';
}

// Once quemon holds the user's own IDs, a process of the same user could
// otherwise ptrace it, or take its packet socket with pidfd_getfd, and send
// any frame on any interface with it. Neither may work on any thread, in
// the middle of a capture. A plain process of uid 65534 beside it shows
// that both do work where nothing keeps them out.
TEST_P(RaisedRightsQuemon, SameUserTakesNothingFromItMidCapture) {
  const std::string reach = test_program_path("reach-process");
  ASSERT_TRUE(std::filesystem::exists(reach)) << reach;
  if (!std::filesystem::exists(program_path("evgen"))) {
    GTEST_FAIL() << "evgen not built at " << program_path("evgen");
  }
  // The helper runs as uid 65534, from a directory the build tree may not
  // let it reach.
  const std::string reach_copy = dir_.file("reach-process");
  std::filesystem::copy_file(reach, reach_copy);
  ASSERT_EQ(chmod(reach_copy.c_str(), 0755), 0);

  Process plain(as_nobody({"/bin/sleep", "60"}));
  const std::string plain_pid = std::to_string(plain.pid());
  ASSERT_TRUE(wait_until(10, [&] {
    return read_file("/proc/" + plain_pid + "/comm") == "sleep\n" &&
           status_field(read_file("/proc/" + plain_pid + "/status"), "Uid").starts_with("65534\t");
  }));
  const RunResult open_door = run_program(as_nobody({reach_copy, plain_pid, plain_pid}));
  ASSERT_EQ(open_door.status, 0) << open_door.err;
  if (!yama_restricts_ptrace()) {
    EXPECT_NE(open_door.out.find("seize " + plain_pid + ": attached\n"), std::string::npos)
        << open_door.out;
    EXPECT_NE(open_door.out.find("getfd 0: taken\n"), std::string::npos) << open_door.out;
  }

  NetNamespace ns("qm-rights");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_NO_FATAL_FAILURE(set_up_quiet_pair(ns));
  const std::string head = "Running for 3 seconds.\nOpening interface:qcap\n";
  Process q(quemon({"-i", "qcap", "-r", "3"}, &ns));
  ASSERT_TRUE(wait_until(20, [&] { return q.out_so_far() == head; }))
      << q.out_so_far() << q.err_so_far();
  const std::string expect = dir_.file("expect.txt");
  const RunResult sent = ns.exec(
      {program_path("evgen"), "-i", "qsend", "-n", "100", "--seed", "9", "--expect", expect});
  ASSERT_EQ(sent.status, 0) << sent.err;

  const std::string pid = std::to_string(q.pid());
  const std::vector<std::string> tids = threads_of(q.pid());
  // The decoding thread and the writer.
  ASSERT_GE(tids.size(), 2u) << "quemon ended, or runs without its writer thread";
  std::vector<std::string> argv = {reach_copy, pid};
  argv.insert(argv.end(), tids.begin(), tids.end());
  const RunResult reached = run_program(as_nobody(argv));
  std::string refused;
  for (const std::string &tid : tids) {
    refused += "seize " + tid + ": EPERM\n";
  }
  refused += "getfd: EPERM on 256 of 256\n";
  EXPECT_EQ(reached.status, 0) << reached.err;
  EXPECT_EQ(reached.out, refused);

  // And the capture went on undisturbed.
  const RunResult r = q.wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == head + read_file(expect)) << "lines differ from evgen's expectation";
  EXPECT_NE(r.err.find("Pcap stats: 100 packets captured.  Dropped 0"), std::string::npos) << r.err;
}

INSTANTIATE_TEST_SUITE_P(BothInstallations, RaisedRightsQuemon,
                         ::testing::Values(Rights::kSetUserIdRoot, Rights::kFileCapabilities),
                         rights_name);

}  // namespace
