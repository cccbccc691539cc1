// NetLink over a real NETLINK_USERSOCK socket, with a plain socket as the
// peer; and the datagram walk helpers.
#include "sim_link.hpp"
#include "tests/support/netlink_socket.hpp"

#include <grp.h>
#include <gtest/gtest.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "link_health.hpp"
#include "netlink_table.hpp"
#include "nl_walk.hpp"

namespace {

// Port ids above the pid range, distinct per test process.
uint32_t test_port(uint32_t k) {
  return 0x60000000u | (uint32_t(getpid()) << 4) | k;
}

// The datagram carries the port id that `fd` is bound to as its source, so the choice of `fd`
// decides whether the receiver sees its peer or a stranger.
ssize_t send_to(int fd, uint32_t port, const void *buf, size_t len) {
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  a.nl_pid = port;
  return sendto(fd, buf, len, 0, reinterpret_cast<sockaddr *>(&a), sizeof a);
}

TEST(SimLink, SendsNumberedMessagesAndCustomHeadersToThePeer) {
  const uint32_t peer_port = test_port(1);
  int peer = testkit::bound_netlink_socket(peer_port);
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
  int peer = testkit::bound_netlink_socket(peer_port);
  int stranger = testkit::bound_netlink_socket(test_port(4));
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
  int holder = testkit::bound_netlink_socket(taken);
  ASSERT_GE(holder, 0);
  link_use_args(Args{});
  NetLink link{int(taken)};
  ASSERT_EQ(link.init(), 0);
  EXPECT_NE(link.port_id(), taken);
  EXPECT_NE(link.port_id(), 0u);
  close(holder);
}

// There is no netlink protocol 9999, so socket() itself fails and the link never has a descriptor.
// Later calls must report -1 as well.
TEST(SimLink, ReportsAFailedOpen) {
  Args a;
  a.nl_protocol = 9999;
  link_use_args(a);
  NetLink link(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(link.init(), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // rfind() from position 0 can match only at the start, which makes this a prefix test and leaves
  // the system's error text open.
  EXPECT_EQ(err.rfind("socket: creating netlink socket: ", 0), 0u) << err;
  NetLinkMsg m(8);
  EXPECT_EQ(link.send(m, 0), -1);
  EXPECT_EQ(link.receive(m, 0, 0), -1);
  // Puts the defaults back, or the impossible protocol would carry over to later tests.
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
      {16, 16, true, 0},  {16, 15, false, 0},         {15, 64, false, 0},
      {0, 64, false, 0},  {17, 17, true, UINT32_MAX}, {17, 20, true, 0},
      {17, 64, true, 44}, {65, 64, false, 0},         {64, 64, true, 0},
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
  EXPECT_EQ(
      err, "send: sending to netlink port id " + std::to_string(absent) + ": Connection refused\n");
  link_use_args(Args{});
}

// What stops a link, against real sockets: no reply, a reply of another
// user, the peer's socket going away or being replaced, a peer that does not
// read. Each stops the link, and later calls fail at once.
namespace {

constexpr uid_t kNobody = 65534;

// The monotonic clock keeps changes of the system time out of the measured waits.
double now_s() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Gives 0 when no socket holds the port, the same value ~TimedLink passes to link_watch_peer().
uint64_t inode_of(uint32_t port) {
  NetlinkSocketEntry e;
  return netlink_table_find(NETLINK_USERSOCK, port, &e) == 1 ? e.inode : 0;
}

// A link to `peer_port` with the given timeout, its own port `self_port`.
struct TimedLink {
  NetLink link;
  NetLinkMsg ctl{4096};
  // Bind the peer before constructing this, because its inode is looked up here and later
  // identifies the socket being watched. Health is reset too, so counts start at zero for each
  // TimedLink. The test calls init() itself, after these settings are in place.
  TimedLink(uint32_t peer_port, uint32_t self_port, uint32_t timeout_ms) : link(int(self_port)) {
    Args a;
    a.nl_peer = peer_port;
    a.reply_timeout_ms = timeout_ms;
    link_use_args(a);
    link_health_reset();
    link_watch_peer(inode_of(peer_port));
  }
  ~TimedLink() {
    link_use_args(Args{});
    link_watch_peer(0);
  }
};

// A reply datagram (type 20) for mark `seq`.
std::vector<uint8_t> reply(uint32_t seq) {
  nlmsghdr h{};
  // A bare header, hence the 16 bytes that callers send and expect back.
  h.nlmsg_len = NLMSG_HDRLEN;
  h.nlmsg_type = 20;
  h.nlmsg_seq = seq;
  std::vector<uint8_t> b(sizeof h);
  memcpy(b.data(), &h, sizeof h);
  return b;
}

// Sends `bytes` to `to` from the socket `fd` in a child at uid 65534, so
// the datagram carries that user's credentials from our peer's port id.
bool send_as_nobody(int fd, uint32_t to, const std::vector<uint8_t> &bytes) {
  const pid_t pid = fork();
  if (pid == 0) {
    // Groups and group ids go first, since after the change of user id the child may no longer
    // change them.
    if (setgroups(0, nullptr) != 0 || setresgid(kNobody, kNobody, kNobody) != 0 ||
        setresuid(kNobody, kNobody, kNobody) != 0)
      _exit(1);
    // _exit() skips the exit handlers and stdio buffers that the child copied from the test
    // process.
    _exit(send_to(fd, to, bytes.data(), bytes.size()) == ssize_t(bytes.size()) ? 0 : 2);
  }
  int status = -1;
  waitpid(pid, &status, 0);
  return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(SimLinkStops, WhenNoReplyComesWithinTheTimeoutAndThenFailsAtOnce) {
  const uint32_t peer_port = test_port(9);
  int peer = testkit::bound_netlink_socket(peer_port);
  ASSERT_GE(peer, 0);
  TimedLink t(peer_port, test_port(10), 300);
  ASSERT_EQ(t.link.init(), 0);
  double t0 = now_s();
  EXPECT_EQ(t.link.receive(t.ctl, 0, 0), -1);
  const double waited = now_s() - t0;
  EXPECT_GE(waited, 0.29);
  EXPECT_LT(waited, 1.0);
  EXPECT_EQ(link_health().fault, LinkFault::kNoReply);
  EXPECT_EQ(link_health().timeout_ms, 300u);
  // Stopped: what comes now is not read, and nothing waits any more.
  ASSERT_EQ(send_to(peer, test_port(10), reply(1).data(), 16), -1);  // the socket is closed
  t0 = now_s();
  EXPECT_EQ(t.link.receive(t.ctl, 0, 0), -1);
  NetLinkMsg m(44);
  EXPECT_EQ(t.link.send(m, 0), -1);
  EXPECT_LT(now_s() - t0, 0.05);
  close(peer);
}

TEST(SimLinkStops, RepliesOfAnotherUserNeverCount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to send as uid 65534";
  const uint32_t peer_port = test_port(11);
  int peer = testkit::bound_netlink_socket(peer_port);
  ASSERT_GE(peer, 0);
  {
    // Only the other user's reply: the wait runs out.
    TimedLink t(peer_port, test_port(12), 300);
    ASSERT_EQ(t.link.init(), 0);
    ASSERT_TRUE(send_as_nobody(peer, test_port(12), reply(1)));
    EXPECT_EQ(t.link.receive(t.ctl, 0, 0), -1);
    EXPECT_EQ(link_health().fault, LinkFault::kNoReply);
    EXPECT_EQ(link_health().foreign_datagrams, 1u);
    EXPECT_EQ(link_health().foreign_uid, kNobody);
  }
  {
    // The other user's reply first, ours behind it: ours is the one read.
    TimedLink t(peer_port, test_port(13), 2000);
    ASSERT_EQ(t.link.init(), 0);
    ASSERT_TRUE(send_as_nobody(peer, test_port(13), reply(7)));
    ASSERT_EQ(send_to(peer, test_port(13), reply(8).data(), 16), 16);
    ASSERT_EQ(t.link.receive(t.ctl, 0, 0), 16);
    EXPECT_EQ(t.ctl.header()->nlmsg_seq, 8u);
    EXPECT_EQ(link_health().fault, LinkFault::kNone);
    EXPECT_EQ(link_health().foreign_datagrams, 1u);
  }
  {
    // A trusted user's reply counts.
    TimedLink t(peer_port, test_port(14), 2000);
    ASSERT_EQ(t.link.init(), 0);
    ASSERT_TRUE(link_trust_uid(kNobody));
    ASSERT_TRUE(send_as_nobody(peer, test_port(14), reply(9)));
    ASSERT_EQ(t.link.receive(t.ctl, 0, 0), 16);
    EXPECT_EQ(t.ctl.header()->nlmsg_seq, 9u);
    EXPECT_EQ(link_health().foreign_datagrams, 0u);
  }
  close(peer);
}

TEST(SimLinkStops, WhenThePeersSocketGoesAwayOrIsReplaced) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced by another socket" : "closed");
    const uint32_t peer_port = test_port(replaced ? 15 : 16);
    int peer = testkit::bound_netlink_socket(peer_port);
    ASSERT_GE(peer, 0);
    TimedLink t(peer_port, test_port(replaced ? 17 : 18), 5000);
    ASSERT_EQ(t.link.init(), 0);
    std::thread closer([&] {
      usleep(200 * 1000);
      close(peer);
      if (replaced) peer = testkit::bound_netlink_socket(peer_port);
    });
    const double t0 = now_s();
    EXPECT_EQ(t.link.receive(t.ctl, 0, 0), -1);
    EXPECT_LT(now_s() - t0, 1.0);  // long before the 5 s timeout
    closer.join();
    EXPECT_EQ(link_health().fault, LinkFault::kPeerGone);
    if (replaced) close(peer);
  }
}

TEST(SimLinkStops, WhenASendWaitsTheWholeTimeoutOnAPeerThatDoesNotRead) {
  const uint32_t peer_port = test_port(19);
  int peer = testkit::bound_netlink_socket(peer_port);
  ASSERT_GE(peer, 0);
  const int small = 1;  // the kernel's least receive buffer
  setsockopt(peer, SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof small);
  TimedLink t(peer_port, test_port(20), 200);
  ASSERT_EQ(t.link.init(), 0);
  NetLinkMsg m(44);
  m.header()->nlmsg_type = 17;
  const double t0 = now_s();
  int sent = 0;
  testing::internal::CaptureStderr();
  while (sent < 100000 && t.link.send(m, 0) == 0) ++sent;
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_GT(sent, 0);
  EXPECT_LT(sent, 100000);
  EXPECT_LT(now_s() - t0, 1.5);
  EXPECT_EQ(err, "");  // a timeout is no failed call: the program tells it
  EXPECT_EQ(link_health().fault, LinkFault::kStalled);
  EXPECT_EQ(link_health().sends_done, uint64_t(sent));
  EXPECT_EQ(t.link.receive(t.ctl, 0, 0), -1);
  close(peer);
}

TEST(SimLinkStops, WhenASendIsRefused) {
  const uint32_t absent = test_port(21);
  TimedLink t(absent, test_port(22), 5000);
  ASSERT_EQ(t.link.init(), 0);
  NetLinkMsg m(44);
  // Keeps the expected error line out of the test output; its text is checked in
  // ReportsTheFirstSendThatAnAbsentPeerRefuses.
  testing::internal::CaptureStderr();
  EXPECT_EQ(t.link.send(m, 0), -1);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(link_health().fault, LinkFault::kRefused);
  EXPECT_EQ(link_health().sends_done, 0u);
  const double t0 = now_s();
  EXPECT_EQ(t.link.receive(t.ctl, 0, 0), -1);
  // With a 5 s timeout, returning within 50 ms shows that the refused send had already stopped the
  // link.
  EXPECT_LT(now_s() - t0, 0.05);
}

}  // namespace

// What a program is told once a link has stopped, and the look it may take
// once the first message is out, against real sockets.
namespace {

// Ports of their own (k < 32), clear of the ones above.
uint32_t hook_port(uint32_t k) {
  return 0x50000000u | (uint32_t(getpid()) << 5) | k;
}

int stop_calls = 0;
void count_stop() {
  ++stop_calls;
}

// Datagrams waiting on `fd`, read without waiting.
int pending(int fd) {
  int n = 0;
  uint8_t buf[128];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) >= 0) ++n;
  return n;
}

TEST(SimLinkStopHook, RunsAtOnceAfterAFailedSendAndAfterAFailedReceiveOnlyAtTheNextCall) {
  enum Stop { kRefusedSend, kStalledSend, kReceiveTimeout };
  struct Case {
    const char *name;
    Stop stop;
    LinkFault fault;
    int calls_right_after;  // hook calls as the failing call returns
  } cases[] = {
      {"a refused send", kRefusedSend, LinkFault::kRefused, 1},
      {"a send that waits the whole timeout", kStalledSend, LinkFault::kStalled, 1},
      {"a receive that gets no reply", kReceiveTimeout, LinkFault::kNoReply, 0},
  };
  uint32_t k = 1;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const uint32_t peer_port = hook_port(k++);
    int peer = c.stop == kRefusedSend ? -1 : testkit::bound_netlink_socket(peer_port);
    if (c.stop != kRefusedSend) {
      ASSERT_GE(peer, 0);
    }
    if (c.stop == kStalledSend) {
      const int small = 1;
      setsockopt(peer, SOL_SOCKET, SO_RCVBUFFORCE, &small, sizeof small);
    }
    TimedLink t(peer_port, hook_port(k++), 150);
    ASSERT_EQ(t.link.init(), 0);
    stop_calls = 0;
    link_on_stop(count_stop);
    NetLinkMsg m(44);
    testing::internal::CaptureStderr();
    if (c.stop == kReceiveTimeout) {
      EXPECT_EQ(t.link.receive(t.ctl, 0, 0), -1);
    } else {
      for (int i = 0; i < 100000 && t.link.send(m, 0) == 0; ++i) {
        ASSERT_EQ(stop_calls, 0);  // nothing is told while the link works
      }
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(link_health().fault, c.fault);
    EXPECT_EQ(stop_calls, c.calls_right_after);
    // Whatever comes next on the stopped link fails at once, and the hook
    // has run exactly once by then.
    EXPECT_FALSE(t.link.send_custom_hdr(t.ctl, 0));
    EXPECT_EQ(t.link.receive(t.ctl, 0, 0), -1);
    EXPECT_EQ(stop_calls, 1);
    link_on_stop(nullptr);
    if (peer >= 0) close(peer);
  }
}

bool check_answer = true;
int check_calls = 0;
bool counted_check() {
  ++check_calls;
  return check_answer;
}

TEST(SimLinkFirstSend, ACheckThatFailsOnceTheFirstMessageIsOutStopsTheLinkBeforeTheSecond) {
  for (bool answer : {true, false}) {
    SCOPED_TRACE(answer ? "the check passes" : "the check fails");
    const uint32_t peer_port = hook_port(answer ? 10 : 11);
    int peer = testkit::bound_netlink_socket(peer_port);
    ASSERT_GE(peer, 0);
    TimedLink t(peer_port, hook_port(answer ? 12 : 13), 1000);
    ASSERT_EQ(t.link.init(), 0);
    check_answer = answer;
    check_calls = 0;
    stop_calls = 0;
    link_check_after_first_send(counted_check);
    link_on_stop(count_stop);
    NetLinkMsg m(8);
    m.header()->nlmsg_type = 18;
    EXPECT_EQ(t.link.send(m, 0), 0);  // the first message went out either way
    EXPECT_EQ(check_calls, 1);
    EXPECT_EQ(stop_calls, answer ? 0 : 1);
    EXPECT_EQ(t.link.send(m, 0), answer ? 0 : -1);
    EXPECT_EQ(t.link.send(m, 0), answer ? 0 : -1);
    EXPECT_EQ(check_calls, 1);  // once only
    EXPECT_EQ(pending(peer), answer ? 3 : 1);
    EXPECT_EQ(link_health().fault, answer ? LinkFault::kNone : LinkFault::kPeerChanged);
    link_check_after_first_send(nullptr);
    link_on_stop(nullptr);
    close(peer);
  }
}

}  // namespace
