// Who holds a netlink port id, against real sockets: of this process, of a
// child at uid 65534, and shared between the two.
#include "peer_owner.hpp"
#include "tests/support/netlink_socket.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "netlink_table.hpp"

namespace {

constexpr uid_t kNobody = 65534;

uint32_t test_port(uint32_t k) {
  return 0x61000000u | (uint32_t(getpid()) << 4) | k;
}

bool only_self(uint32_t uid) {
  return uid == getuid();
}
bool self_and_nobody(uint32_t uid) {
  return uid == getuid() || uid == kNobody;
}

// A child that becomes uid 65534, binds `port` (or keeps `inherited` open
// when it is a socket already), says so and waits to be killed.
struct NobodyChild {
  pid_t pid = -1;
  NobodyChild(uint32_t port, int inherited) {
    int ready[2];
    if (pipe(ready) != 0) return;
    pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
          setresuid(kNobody, kNobody, kNobody) != 0)
        _exit(1);
      const int fd = inherited >= 0 ? inherited : testkit::bound_netlink_socket(port);
      if (fd < 0) _exit(2);
      if (write(ready[1], "x", 1) != 1) _exit(3);
      pause();
      _exit(0);
    }
    close(ready[1]);
    char c;
    if (read(ready[0], &c, 1) != 1) pid = -1;
    close(ready[0]);
  }
  ~NobodyChild() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
};

TEST(PeerOwner, OwnSocketIsTrustedAndAnUnboundIdIsSaidSo) {
  const uint32_t port = test_port(1);
  EXPECT_EQ(find_peer_owner(NETLINK_USERSOCK, port, only_self).verdict, PeerOwner::kNotBound);
  const int fd = testkit::bound_netlink_socket(port);
  ASSERT_GE(fd, 0) << strerror(errno);
  NetlinkSocketEntry e;
  ASSERT_EQ(netlink_table_find(NETLINK_USERSOCK, port, &e), 1);
  const PeerOwner o = find_peer_owner(NETLINK_USERSOCK, port, only_self);
  EXPECT_EQ(o.verdict, PeerOwner::kTrusted);
  EXPECT_EQ(o.pid, getpid());
  EXPECT_EQ(o.inode, e.inode);
  EXPECT_NE(e.inode, 0u);
  // Another protocol's table entries do not count.
  EXPECT_EQ(find_peer_owner(NETLINK_ROUTE, port, only_self).verdict, PeerOwner::kNotBound);
  close(fd);
}

TEST(PeerOwner, AnotherUsersSocketIsRefusedUnlessThatUserIsTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child at uid 65534";
  struct Case {
    const char *name;
    bool shared;  // the child keeps a copy of our own socket
  } cases[] = {{"the child's own socket", false}, {"our socket, shared with the child", true}};
  uint32_t k = 2;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t port = test_port(k++);
    const int ours = c.shared ? testkit::bound_netlink_socket(port) : -1;
    NobodyChild child(port, ours);
    ASSERT_GT(child.pid, 0);
    const PeerOwner o = find_peer_owner(NETLINK_USERSOCK, port, only_self);
    EXPECT_EQ(o.verdict, PeerOwner::kUntrusted);
    EXPECT_EQ(o.pid, child.pid);
    EXPECT_EQ(o.uid, kNobody);
    EXPECT_EQ(find_peer_owner(NETLINK_USERSOCK, port, self_and_nobody).verdict,
              PeerOwner::kTrusted);
    if (ours >= 0) close(ours);
  }
}

// The look again once the start message is out: only the very socket that
// was checked, still held by trusted users alone, passes.
TEST(PeerOwner, TheSecondLookPassesOnlyTheSocketCheckedStillHeldByTrustedUsers) {
  const uint32_t port = test_port(4);
  int fd = testkit::bound_netlink_socket(port);
  ASSERT_GE(fd, 0) << strerror(errno);
  const PeerOwner first = find_peer_owner(NETLINK_USERSOCK, port, only_self);
  ASSERT_EQ(first.verdict, PeerOwner::kTrusted);
  EXPECT_TRUE(peer_still_trusted(NETLINK_USERSOCK, port, first.inode, only_self));
  if (geteuid() == 0) {
    SCOPED_TRACE("a child at uid 65534 holds the same socket too");
    NobodyChild child(port, fd);
    ASSERT_GT(child.pid, 0);
    EXPECT_FALSE(peer_still_trusted(NETLINK_USERSOCK, port, first.inode, only_self));
    EXPECT_TRUE(peer_still_trusted(NETLINK_USERSOCK, port, first.inode, self_and_nobody));
  }
  close(fd);
  EXPECT_FALSE(peer_still_trusted(NETLINK_USERSOCK, port, first.inode, only_self));  // gone
  fd = testkit::bound_netlink_socket(port);  // another socket of ours at the same id
  ASSERT_GE(fd, 0) << strerror(errno);
  EXPECT_EQ(find_peer_owner(NETLINK_USERSOCK, port, only_self).verdict, PeerOwner::kTrusted);
  EXPECT_FALSE(peer_still_trusted(NETLINK_USERSOCK, port, first.inode, only_self));
  close(fd);
}

}  // namespace
