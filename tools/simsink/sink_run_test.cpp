// simsink at work on real netlink sockets: a sender's datagram taken,
// written into a capture and answered; delayed replies; a port id that
// another socket holds; a datagram of another user.
#include "tools/simsink/sink_run.hpp"

#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"

namespace {

// A sender's end: a netlink socket of its own, bound where the kernel likes.
struct Sender {
  int fd = -1;
  uint32_t port = 0;
  Sender() {
    // A raw socket of the same netlink protocol as the sink's, so the two ends can reach each
    // other by port id alone.
    fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_USERSOCK);
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    // The address has nl_pid 0, which asks the kernel for an unused port id; getsockname then
    // reads back the one it gave. That id is what the sink sees as the sender and where its
    // replies go.
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = a.nl_pid;
  }
  ~Sender() { close(fd); }
  // Sends one whole datagram to port id `to`. True only when the kernel took every byte, so a
  // partial or failed send reads as false.
  bool send_to(uint32_t to, const std::vector<uint8_t> &dgram) const {
    sockaddr_nl a{};
    a.nl_family = AF_NETLINK;
    a.nl_pid = to;
    return sendto(fd, dgram.data(), dgram.size(), 0, reinterpret_cast<sockaddr *>(&a), sizeof a) ==
           ssize_t(dgram.size());
  }
  // The mark ids of the replies waiting for us, in order.
  std::vector<uint32_t> replies() const {
    std::vector<uint32_t> ids;
    uint8_t buf[8192];
    ssize_t n;
    // MSG_DONTWAIT ends the loop with -1 once the queue is empty, so an empty result means no
    // reply was waiting and the test cannot hang. Only the first message of each datagram is
    // looked at, which suffices because these tests set no extras ahead of the reply.
    while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      nlmsghdr h;
      memcpy(&h, buf, sizeof h);
      if (h.nlmsg_type == MSG_MARK_REPLY) ids.push_back(h.nlmsg_seq);
    }
    return ids;
  }
};

// Appends one message to a datagram under construction. nlmsg_len is the true length without
// padding, while the buffer grows by the aligned length, so the next message starts on a 4-byte
// boundary. A start message with 8 bytes of payload takes 16 + 8 = 24 bytes, a bare mark 16.
void add_message(std::vector<uint8_t> *dgram, uint16_t type, uint32_t seq, const void *payload,
                 uint32_t plen) {
  nlmsghdr h{};
  h.nlmsg_len = NLMSG_HDRLEN + plen;
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  // An offset, not a pointer: the resize below may move the bytes.
  const size_t at = dgram->size();
  dgram->resize(at + NLMSG_ALIGN(h.nlmsg_len));
  memcpy(dgram->data() + at, &h, sizeof h);
  // A mark passes a null payload, and memcpy must not be given a null pointer even for zero bytes.
  if (plen > 0) memcpy(dgram->data() + at + NLMSG_HDRLEN, payload, plen);
}

// `dep` is counted from the start instant when `first` is 1, and otherwise is the gap in ns after
// the packet before.
void add_descr(std::vector<uint8_t> *dgram, uint32_t seq, uint32_t first, uint64_t dep,
               uint32_t payload) {
  pkt_descr d{};
  d.src_ip = 0x0A000001;
  d.dst_ip = 0x0A000002;
  d.src_port = 5001;
  d.dst_port = 5001;
  d.first_pkt = first;
  d.departure_time = dep;
  d.payload_len = payload;
  add_message(dgram, MSG_PKT_DESCR, seq, &d, sizeof d);
}

// A sink with its socket open for the length of a test. Port 0 lets the kernel choose, so tests do
// not collide with a simsink already running on the default id.
struct OpenSink {
  Sink s;
  std::string error;
  explicit OpenSink(uint32_t port = 0) {
    // ASSERT_ macros cannot be used in a constructor, so a failed open is reported with its error
    // line and the test goes on.
    EXPECT_EQ(sink_open_socket(s, NETLINK_USERSOCK, port, &error), 0) << error;
  }
  ~OpenSink() {
    if (s.fd >= 0) close(s.fd);
  }
};

TEST(SinkRun, TakesADatagramWritesTheCaptureAnswersAndSumsUp) {
  testkit::TempDir dir("sink-run");
  const std::string path = dir.file("run.pcap");
  OpenSink sink;
  Sink &s = sink.s;
  // Lies between the two frame sizes used below, 142 and 52 bytes, so one packet size is cut and
  // the other is written whole.
  s.snaplen = 60;
  // The handle must carry nanosecond precision, since the dump file takes its time unit from it;
  // with the microsecond default the gaps of 5 and 7 ns could not be checked.
  s.dead =
      pcap_open_dead_with_tstamp_precision(DLT_EN10MB, int(s.snaplen), PCAP_TSTAMP_PRECISION_NANO);
  s.dumper = pcap_dump_open(s.dead, path.c_str());
  ASSERT_NE(s.dumper, nullptr);

  Sender sender;
  // Five messages in a single datagram: start, three descriptors, mark. take_batch counts
  // datagrams, hence 1 below, while s.descriptors counts 3.
  std::vector<uint8_t> dgram;
  const uint32_t start[2] = {100, 500000};
  add_message(&dgram, MSG_SIM_START, 1, start, sizeof start);
  add_descr(&dgram, 2, 1, 1000000000, 100);
  add_descr(&dgram, 3, 0, 5, 100);
  add_descr(&dgram, 4, 0, 7, 10);
  add_message(&dgram, MSG_MARK, 77, nullptr, 0);
  // Netlink queues the datagram on the receiver before sendto returns, so take_batch, which does
  // not wait, finds it.
  ASSERT_TRUE(sender.send_to(s.self, dgram));

  Batch batch;
  ASSERT_NE(batch.room, nullptr);
  int taken = 0;
  EXPECT_EQ(take_batch(s, batch, &taken), 1);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(s.descriptors, 3u);
  // The reply carries the mark's sequence number, and with no delay set it has already been sent
  // by the time take_batch returns.
  EXPECT_EQ(sender.replies(), std::vector<uint32_t>{77});
  // Closing the dumper writes out what is still buffered; the file is read back only after this.
  pcap_dump_close(s.dumper);
  pcap_close(s.dead);

  // The packets as written: cut to the snaplen, whole length kept, and the
  // transmit times to the nanosecond.
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t *in =
      pcap_open_offline_with_tstamp_precision(path.c_str(), PCAP_TSTAMP_PRECISION_NANO, errbuf);
  ASSERT_NE(in, nullptr) << errbuf;
  const struct {
    long sec, nsec;
    // Start 100.000500000 plus 1 s gives 101.000500000, then the gaps 5 and 7 give ...005 and
    // ...012. Lengths are payload plus 42 bytes of Ethernet, IPv4 and UDP headers: 100 gives 142,
    // cut to 60, and 10 gives 52.
    uint32_t caplen, len;
  } want[] = {{101, 500000, 60, 142}, {101, 500005, 60, 142}, {101, 500012, 52, 52}};
  pcap_pkthdr *h;
  const u_char *bytes;
  for (const auto &w : want) {
    ASSERT_EQ(pcap_next_ex(in, &h, &bytes), 1);
    EXPECT_EQ(h->ts.tv_sec, w.sec);
    // In a file opened with nanosecond precision, tv_usec holds nanoseconds.
    EXPECT_EQ(h->ts.tv_usec, w.nsec);
    EXPECT_EQ(h->caplen, w.caplen);
    EXPECT_EQ(h->len, w.len);
  }
  // PCAP_ERROR_BREAK is the end of the file, so there is no fourth packet.
  EXPECT_EQ(pcap_next_ex(in, &h, &bytes), PCAP_ERROR_BREAK);
  pcap_close(in);

  const std::string port = std::to_string(sender.port);
  EXPECT_EQ(sink_summary(s),
            "descriptors 3\n"
            "marks answered 1\n"
            "first tx time 101.000500000\n"
            "last tx time 101.000500012\n"
            "start messages 1\n"
            "start instant 100.000500000\n"
            "marks 1\n"
            "out of order 0\n"
            "unplaced 0\n"
            "malformed 0\n"
            "other messages 0\n"
            "too long 0\n"
            "wrapped times 0\n"
            "cut datagrams 0\n"
            "refused 0\n"
            "senders 1\n"
            "sender " +
                port +
                ": descriptors 3, start messages 1, marks 1, out of order 0, unplaced 0, first tx "
                "time 101.000500000, last tx time 101.000500012\n");
}

TEST(SinkRun, DelayedRepliesWaitTheirTimeAndTheirQueueIsBounded) {
  OpenSink sink;
  Sink &s = sink.s;
  Sender sender;
  s.delay_ns = 3600ull * 1000000000;  // none falls due within the test
  for (uint32_t id : {5u, 6u, 7u}) queue_reply(&s, id, sender.port);
  send_due_replies(s, false);
  EXPECT_EQ(s.pending.size(), 3u);
  EXPECT_EQ(sender.replies(), std::vector<uint32_t>{});
  send_due_replies(s, true);  // the end of a run: every one goes, in order
  EXPECT_EQ(s.answered, 3u);
  EXPECT_EQ(sender.replies(), (std::vector<uint32_t>{5, 6, 7}));

  // Without a delay, a reply waits only behind those already waiting.
  s.delay_ns = 0;
  // Put in by hand, so that the queue is not empty although the delay is now 0. Mark 9 must then
  // line up behind mark 8; sending it at once would let it overtake.
  s.pending.push_back({monotonic_ns() + 3600ull * 1000000000, 8, sender.port});
  queue_reply(&s, 9, sender.port);
  EXPECT_EQ(s.pending.size(), 2u);
  EXPECT_EQ(sender.replies(), std::vector<uint32_t>{});

  // Fills the queue to its limit; only its size matters here. Mark 10 is then dropped and counted,
  // and the queue does not grow.
  s.pending.resize(kSinkMaxPending);
  queue_reply(&s, 10, sender.port);
  EXPECT_EQ(s.pending.size(), kSinkMaxPending);
  EXPECT_EQ(s.replies_lost, 1u);
  const std::string summary = sink_summary(s);
  // The marks went straight to queue_reply, not through a datagram, so no sender has a timeline
  // and the count stays 0. The lost line appears because its counter is not zero.
  EXPECT_EQ(summary.substr(summary.rfind("senders")), "senders 0\nreplies lost 1\n");
}

TEST(SinkRun, APortIdAnotherSocketHoldsIsNamedWithTheWayOut) {
  OpenSink first;
  Sink second;
  std::string error;
  // The kernel chose the first sink's id, so asking for that same id is certain to clash.
  EXPECT_EQ(sink_open_socket(second, NETLINK_USERSOCK, first.s.self, &error), -1);
  EXPECT_EQ(error, "netlink port id " + std::to_string(first.s.self) +
                       " is already held by another socket, most likely another simsink; stop "
                       "it, or listen on another port id with -p ID (and give simfeed-run the "
                       "same -p)");
  if (second.fd >= 0) close(second.fd);
}

// NETLINK_USERSOCK is open to every user: a datagram of one we do not trust
// is counted and goes no further, on the kernel's word of who sent it.
TEST(SinkRun, RefusesADatagramOfAnotherUser) {
  const std::string reason = testkit::needs_root("to send as uid 65534");
  if (!reason.empty()) GTEST_SKIP() << reason;
  OpenSink sink;
  Sink &s = sink.s;
  std::vector<uint8_t> dgram;
  add_message(&dgram, MSG_MARK, 1, nullptr, 0);
  // The send runs in a child because giving up root cannot be undone, and the parent has to stay
  // the user that the sink trusts.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: once the user id is dropped, the process may no longer change its
    // group. Exit codes 3 and 4 tell a failed drop from a failed send.
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    Sender other;
    _exit(other.send_to(s.self, dgram) ? 0 : 4);
  }
  int status = 0;
  // Once the child has exited the datagram is queued, and it stays there with the sender's
  // credentials after the child is gone.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  Batch batch;
  int taken = 0;
  // 0 means that nothing came from a trusted sender, not a failure, which would be -1. `taken`
  // still counts the datagram, and no reply or timeline comes of it.
  EXPECT_EQ(take_batch(s, batch, &taken), 0);
  EXPECT_EQ(taken, 1);
  EXPECT_EQ(s.refused, 1u);
  EXPECT_EQ(s.answered, 0u);
  EXPECT_TRUE(s.flows.empty());
}

}  // namespace
