// Reading the kernel's netlink socket table: the parse of its lines, the
// comparison of two reads, and look-ups against real sockets while another
// process (at uid 65534 when we are root) opens and closes thousands.
#include "netlink_table.hpp"
#include "tests/support/netlink_socket.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

constexpr uid_t kNobody = 65534;

uint32_t test_port(uint32_t k) {
  return 0x48000000u | (uint32_t(getpid()) << 5) | k;
}

const char kHeader[] =
    "sk               Eth Pid        Groups   Rmem     Wmem     Dump  Locks    Drops    Inode\n";

TEST(NetlinkTable, ParsesSocketLinesAndSkipsWhatIsNotOne) {
  struct Case {
    const char *line;
    bool parses;
    int protocol = 0;
    uint32_t port_id = 0;
    uint64_t inode = 0;
  } cases[] = {
      {"ffff8a0c01234000 2   1397312768 00000000 0        0        0     2        0        48213\n",
       true, 2, 1397312768u, 48213},
      {"ffff8a0c01234800 0   4294967295 00000000 0        0        0     2        0        7\n",
       true, 0, 4294967295u, 7},
      {"ffff8a0c01234800 16  0          00000001 0        0        0     2        0        "
       "18446744073709551615\n",
       true, 16, 0, UINT64_MAX},
      {"ffff8a0c01234800 2   4294967296 00000000 0        0        0     2        0        7\n",
       false},  // port id too big
      {"ffff8a0c01234800 2   -5         00000000 0        0        0     2        0        7\n",
       false},
      {"ffff8a0c01234800 2   77         00000000 0        0        0     2        0\n",
       false},  // inode cut off
      {"ffff8a0c01234800 2   77         00000000 0        0        0     2        0        -1\n",
       false},
      {"garbage\n", false},
      {"\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    const std::vector<NetlinkSocketEntry> t = netlink_table_parse(std::string(kHeader) + c.line);
    ASSERT_EQ(t.size(), c.parses ? 1u : 0u);
    if (!c.parses) continue;
    EXPECT_EQ(t[0].protocol, c.protocol);
    EXPECT_EQ(t[0].port_id, c.port_id);
    EXPECT_EQ(t[0].inode, c.inode);
  }
  // The header is never a socket, and a last line without its newline counts.
  EXPECT_TRUE(netlink_table_parse(kHeader).empty());
  EXPECT_EQ(netlink_table_parse(std::string(kHeader) + "ffff1 2 9 0 0 0 0 2 0 11").size(), 1u);
}

TEST(NetlinkTable, TwoReadsAgreeOnlyOnTheSameSockets) {
  const std::vector<NetlinkSocketEntry> base = {{2, 10, 100}, {2, 11, 101}, {0, 10, 102}};
  struct Case {
    const char *name;
    std::vector<NetlinkSocketEntry> other;
    bool agree;
  } cases[] = {
      {"the same", base, true},
      {"another order", {{0, 10, 102}, {2, 10, 100}, {2, 11, 101}}, true},
      {"a socket missing", {{2, 10, 100}, {0, 10, 102}}, false},
      {"a socket shown twice instead of another",
       {{2, 10, 100}, {2, 10, 100}, {0, 10, 102}},
       false},
      {"a socket replaced at its port id", {{2, 10, 100}, {2, 11, 999}, {0, 10, 102}}, false},
      {"the same port id of another protocol", {{2, 10, 100}, {3, 11, 101}, {0, 10, 102}}, false},
      {"one more", {{2, 10, 100}, {2, 11, 101}, {0, 10, 102}, {2, 12, 103}}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(netlink_tables_agree(base, c.other), c.agree);
    EXPECT_EQ(netlink_tables_agree(c.other, base), c.agree);
  }
}

TEST(NetlinkTable, FindsABoundSocketAndConfirmsAnUnboundId) {
  const uint32_t port = test_port(1);
  EXPECT_EQ(netlink_table_find(NETLINK_USERSOCK, port, nullptr), 0);
  const int fd = testkit::bound_netlink_socket(port);
  ASSERT_GE(fd, 0) << strerror(errno);
  NetlinkSocketEntry e;
  ASSERT_EQ(netlink_table_find(NETLINK_USERSOCK, port, &e), 1);
  EXPECT_EQ(e.port_id, port);
  EXPECT_EQ(e.protocol, NETLINK_USERSOCK);
  EXPECT_NE(e.inode, 0u);
  EXPECT_EQ(netlink_table_find(NETLINK_ROUTE, port, nullptr), 0);
  close(fd);
  EXPECT_EQ(netlink_table_find(NETLINK_USERSOCK, port, nullptr), 0);
}

// A child that opens `n` bound sockets, closes them all, and again until
// it is killed; as uid 65534 when we are root.
struct Churner {
  pid_t pid = -1;
  explicit Churner(int n) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      rlimit r{rlim_t(n) + 64, rlim_t(n) + 64};
      if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_max >= rlim_t(n) + 64)
        r.rlim_cur = rlim_t(n) + 64;
      setrlimit(RLIMIT_NOFILE, &r);
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
           setresuid(kNobody, kNobody, kNobody) != 0))
        _exit(1);
      std::vector<int> fds;
      for (bool first = true;; first = false) {
        for (int i = 0; i < n; ++i) {
          const int fd = testkit::bound_netlink_socket(0);
          if (fd < 0) _exit(2);
          fds.push_back(fd);
        }
        if (first && write(ready[1], "x", 1) != 1) _exit(3);
        for (int fd : fds) close(fd);
        fds.clear();
      }
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) {
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    close(ready[0]);
  }
  ~Churner() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

// While the table shifts under every read, a socket that is there is always
// found, with its own inode, and one that is not is never found; its absence
// is either confirmed or left untold, never made up for a socket that is there.
TEST(NetlinkTable, AnotherProcessesChurnNeitherHidesASocketNorInventsOne) {
  const uint32_t port = test_port(2);
  const int fd = testkit::bound_netlink_socket(port);
  ASSERT_GE(fd, 0) << strerror(errno);
  NetlinkSocketEntry quiet;
  ASSERT_EQ(netlink_table_find(NETLINK_USERSOCK, port, &quiet), 1);
  Churner churner(4000);
  ASSERT_GT(churner.pid, 0) << "the churning child did not start";
  int missed = 0, invented = 0, wrong_inode = 0;
  for (int i = 0; i < 150; ++i) {
    NetlinkSocketEntry e;
    const int r = netlink_table_find(NETLINK_USERSOCK, port, &e);
    missed += r != 1;
    wrong_inode += r == 1 && e.inode != quiet.inode;
    invented += netlink_table_find(NETLINK_USERSOCK, port + 1, nullptr) == 1;
  }
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(wrong_inode, 0);
  EXPECT_EQ(invented, 0);
  close(fd);
}

}  // namespace
