// The port-id probe against real netlink sockets of this process.
#include "peer_wait.hpp"

#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// A NETLINK_USERSOCK socket bound to `port_id`, closed at the end.
struct BoundSocket {
  // Stays -1 when the socket could not be opened or bound, so a test checks it before relying on
  // the port.
  int fd;
  explicit BoundSocket(uint32_t port_id)
      : fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK)) {
    sockaddr_nl a;
    memset(&a, 0, sizeof a);
    a.nl_family = AF_NETLINK;
    a.nl_pid = port_id;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  }
  ~BoundSocket() {
    if (fd >= 0) close(fd);
  }
};

uint32_t test_port(uint32_t k) {
  // The shift leaves the low four bits to k, so k has to stay below 16. Process 1000 with k 1 gets
  // 0x60003E81, and another test process running at the same time gets other ids.
  return 0x60000000u | (uint32_t(getpid()) << 4) | k;
}

TEST(PeerWait, SeesABoundPortOfItsProtocolOnly) {
  const uint32_t port = test_port(1);
  ASSERT_EQ(netlink_port_bound(NETLINK_USERSOCK, port), 0);
  {
    // The inner scope closes the socket before the last check, which expects the id to be free
    // again.
    BoundSocket s(port);
    ASSERT_GE(s.fd, 0) << strerror(errno);
    EXPECT_EQ(netlink_port_bound(NETLINK_USERSOCK, port), 1);
    EXPECT_EQ(netlink_port_bound(NETLINK_ROUTE, port), 0);
    EXPECT_EQ(netlink_port_bound(NETLINK_USERSOCK, port + 1), 0);
    EXPECT_TRUE(wait_for_netlink_port(NETLINK_USERSOCK, port, 0));
  }
  EXPECT_EQ(netlink_port_bound(NETLINK_USERSOCK, port), 0);
}

TEST(PeerWait, GivesUpAfterItsTimeOnAnUnboundPort) {
  // With 50 ms the port is looked at six times, at 0, 10 and so on up to 50, with five sleeps
  // between.
  EXPECT_FALSE(wait_for_netlink_port(NETLINK_USERSOCK, test_port(2), 50));
}

}  // namespace
