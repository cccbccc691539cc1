// NetLink over a real NETLINK_USERSOCK socket, with a plain socket as the
// peer; and the datagram walk helpers.
#include "sim_link.hpp"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "nl_walk.hpp"

namespace {

// Port ids above the pid range, distinct per test process.
uint32_t test_port(uint32_t k) { return 0x60000000u | (uint32_t(getpid()) << 4) | k; }

int bound_socket(uint32_t port) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
  if (fd < 0) return -1;
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) < 0) {
    close(fd);
    return -1;
  }
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

ssize_t send_to(int fd, uint32_t port, const void *buf, size_t len) {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  return sendto(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

TEST(SimLink, SendsNumberedMessagesAndCustomHeadersToThePeer) {
  const uint32_t peer_port = test_port(1);
  int peer = bound_socket(peer_port);
  ASSERT_GE(peer, 0) << strerror(errno);
  Args a;
  a.nl_peer = peer_port;
  link_use_args(a);
  NetLink link(int(test_port(2)));
  ASSERT_EQ(link.init(), 0);
  EXPECT_EQ(link.port_id(), test_port(2));

  NetLinkMsg m(44);
  m.header()->nlmsg_type = 17;
  memset(m.payload(), 0xAB, 44);
  ASSERT_EQ(link.send(m, 0), 0);
  ASSERT_EQ(link.send(m, 0), 0);
  NetLinkMsg ctl(4096);
  ctl.setLength(0);
  ctl.header()->nlmsg_type = 19;
  ctl.header()->nlmsg_flags = 0;
  ctl.header()->nlmsg_seq = 42;
  ASSERT_TRUE(link.send_custom_hdr(ctl, 0));

  uint8_t buf[256];
  struct Want {
    uint32_t len;
    uint16_t type, flags;
    uint32_t seq;
  };
  const Want wants[] = {{60, 17, NLM_F_REQUEST, 1}, {60, 17, NLM_F_REQUEST, 2}, {16, 19, 0, 42}};
  for (const Want &w : wants) {
    ssize_t n = recv(peer, buf, sizeof buf, 0);
    ASSERT_EQ(n, ssize_t(w.len));
    nlmsghdr h;
    memcpy(&h, buf, sizeof h);
    EXPECT_EQ(h.nlmsg_len, w.len);
    EXPECT_EQ(h.nlmsg_type, w.type);
    EXPECT_EQ(h.nlmsg_flags, w.flags);
    EXPECT_EQ(h.nlmsg_seq, w.seq);
    EXPECT_EQ(h.nlmsg_pid, test_port(2));
    if (w.len == 60) {
      EXPECT_EQ(buf[16], 0xAB);
    }
  }
  // The message keeps its type for the next rewrite and send.
  EXPECT_EQ(m.header()->nlmsg_type, 17);
  close(peer);
}

TEST(SimLink, ReceivesOnlyFromThePeerAndCutsLongDatagrams) {
  const uint32_t peer_port = test_port(3);
  int peer = bound_socket(peer_port);
  int stranger = bound_socket(test_port(4));
  ASSERT_GE(peer, 0);
  ASSERT_GE(stranger, 0);
  Args a;
  a.nl_peer = peer_port;
  link_use_args(a);
  NetLink link(int(test_port(5)));
  ASSERT_EQ(link.init(), 0);

  std::vector<uint8_t> big(200, 0x5A);
  EXPECT_LT(send_to(stranger, test_port(5), big.data(), 40), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  ASSERT_EQ(send_to(peer, test_port(5), big.data(), big.size()), ssize_t(big.size()));
  NetLinkMsg small(64);
  EXPECT_EQ(link.receive(small, 0, 0), 80);  // cut to header + 64
  close(peer);
  close(stranger);
}

TEST(SimLink, FallsBackToAKernelChosenIdWhenItsIdIsTaken) {
  const uint32_t taken = test_port(6);
  int holder = bound_socket(taken);
  ASSERT_GE(holder, 0);
  link_use_args(Args{});
  NetLink link{int(taken)};
  ASSERT_EQ(link.init(), 0);
  EXPECT_NE(link.port_id(), taken);
  EXPECT_NE(link.port_id(), 0u);
  close(holder);
}

TEST(SimLink, ReportsAFailedOpen) {
  Args a;
  a.nl_protocol = 9999;
  link_use_args(a);
  NetLink link(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(link.init(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("socket: creating netlink socket: ", 0), 0u) << err;
  NetLinkMsg m(8);
  EXPECT_EQ(link.send(m, 0), -1);
  EXPECT_EQ(link.receive(m, 0, 0), -1);
  link_use_args(Args{});
}

TEST(NlWalk, AcceptsOnlyWholeMessagesAndStepsAligned) {
  alignas(4) uint8_t buf[64] = {};
  auto put_len = [&](size_t at, uint32_t len) { memcpy(buf + at, &len, 4); };
  struct Case {
    uint32_t len, rem;
    bool ok;
    uint32_t rem_after;  // after nl_msg_next, when ok; UINT32_MAX: no next
  } cases[] = {
      {16, 16, true, 0},   {16, 15, false, 0},  {15, 64, false, 0}, {0, 64, false, 0},
      {17, 17, true, UINT32_MAX}, {17, 20, true, 0}, {17, 64, true, 44}, {65, 64, false, 0},
      {64, 64, true, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("len " + std::to_string(c.len) + " rem " + std::to_string(c.rem));
    put_len(0, c.len);
    const nlmsghdr *m = reinterpret_cast<const nlmsghdr *>(buf);
    ASSERT_EQ(nl_msg_ok(m, c.rem), c.ok);
    if (!c.ok) continue;
    uint32_t rem = c.rem;
    const nlmsghdr *next = nl_msg_next(m, &rem);
    if (c.rem_after == UINT32_MAX) {
      EXPECT_EQ(next, nullptr);
      EXPECT_EQ(rem, c.rem);
    } else {
      EXPECT_EQ(reinterpret_cast<const uint8_t *>(next), buf + (c.rem - c.rem_after));
      EXPECT_EQ(rem, c.rem_after);
    }
  }
}

}  // namespace

TEST(SimLink, ReportsTheFirstSendThatAnAbsentPeerRefuses) {
  // A port id that no socket holds: the kernel refuses every message.
  const uint32_t absent = test_port(7);
  Args a;
  a.nl_peer = absent;
  link_use_args(a);
  NetLink link(int(test_port(8)));
  ASSERT_EQ(link.init(), 0);
  NetLinkMsg m(44);
  m.header()->nlmsg_type = 17;
  NetLinkMsg ctl(4096);
  ctl.setLength(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(link.send(m, 0), -1);
  EXPECT_EQ(link.send(m, 0), -1);
  EXPECT_FALSE(link.send_custom_hdr(ctl, 0));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "send: sending to netlink port id " + std::to_string(absent) +
                     ": Connection refused\n");
  link_use_args(Args{});
}
