// The delivered sender object against the recording link: pacing,
// descriptors, output lines and their flushes, the reply walk and the
// final sleep.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "simfeed/recording/link_recorder.hpp"
#include "simfeed/simfeed.hpp"

namespace {

// Fully buffered stdout, set before anything is printed, so that what
// reaches the capture file is exactly what the sender flushed.
const int kFullyBuffered = setvbuf(stdout, nullptr, _IOFBF, 1 << 16);

// Gap in ns that test_gap returns. It stays constant during a run, so the k-th packet is expected
// at the first transmit time plus (k - 1) * gap_value.
uint64_t gap_value = 1000000;
// Counts up with each draw, so a descriptor's payload_len tells which draw it got.
unsigned int next_len = 100;

// Logs the draw in the same list as the sends, which lets tests check both the number of draws and
// their order relative to the messages.
unsigned long long test_gap() {
  LinkEvent e(LinkEvent::kGapDraw);
  e.value = gap_value;
  link_rec.events.push_back(e);
  return gap_value;
}

unsigned int test_len() {
  LinkEvent e(LinkEvent::kLenDraw);
  e.value = next_len;
  struct stat st;  // what the sender has flushed when the burst begins
  e.stdout_on_disk = fstat(STDOUT_FILENO, &st) == 0 ? long(st.st_size) : -1;
  link_rec.events.push_back(e);
  return next_len++;
}

// payload_len is 7, a length test_len does not reach counting up from 100, so a descriptor filled
// from it instead of from len_fn would show. src_mac is left as Args sets it; the descriptor test
// expects zeros there.
Args flow_args(uint32_t n) {
  Args a;
  a.src_ip = (10u << 24) | 1;
  a.dst_ip = (10u << 24) | 2;
  const uint8_t mac[6] = {0x02, 0, 0, 0, 0, 0x01};
  memcpy(a.dst_mac, mac, 6);
  a.dst_port = 5002;
  a.src_port = 5001;
  a.payload_len = 7;
  a.num_pkts = n;
  a.gap_fn = test_gap;
  a.len_fn = test_len;
  return a;
}

// Copies the record out rather than casting the byte pointer, which would break the aliasing
// rules. The event must hold a header and at least 44 payload bytes.
pkt_descr descr_of(const LinkEvent &e) {
  pkt_descr d;
  memcpy(&d, e.bytes.data() + NLMSG_HDRLEN, sizeof d);
  return d;
}

// The run as a compact trace: S start, D<n> n descriptors in a row,
// M<id> a mark, R a receive.
std::string trace() {
  // Draws, clock readings and sleeps match none of the branches below and do not end a run of
  // descriptors; otherwise the length and gap draws between two sends would split D100 into a
  // hundred D1.
  std::string t;
  int run = 0;
  // A count of 0 writes nothing, so a start or mark with no descriptors before it gives no D0.
  auto flush_run = [&] {
    if (run > 0) t += " D" + std::to_string(run);
    run = 0;
  };
  for (const LinkEvent &e : link_rec.events) {
    if (e.kind == LinkEvent::kSend && e.type == MSG_PKT_DESCR) {
      ++run;
      continue;
    }
    if (e.kind == LinkEvent::kSend && e.type == MSG_SIM_START) {
      flush_run();
      t += " S";
    } else if (e.kind == LinkEvent::kCustomSend) {
      flush_run();
      t += " M" + std::to_string(e.seq);
    } else if (e.kind == LinkEvent::kReceive) {
      flush_run();
      t += " R";
    }
  }
  flush_run();
  // Each token is added with a space in front, and the first one is dropped here. substr(1) throws
  // on an empty string, hence the check.
  return t.empty() ? t : t.substr(1);
}

// One header to lay out. len may be a lie, such as 0, 8 or more than was received, to build
// malformed datagrams.
struct Msg {
  uint16_t type;
  uint32_t seq;
  uint32_t len;  // nlmsg_len as written; the step over it is rounded up to 4
};

// Messages laid one after another, each at a multiple of 4.
std::vector<uint8_t> datagram(const std::vector<Msg> &msgs) {
  std::vector<uint8_t> out;
  for (const Msg &m : msgs) {
    size_t at = out.size();
    // At least 16 bytes, so that a whole header fits even when len claims less: len 0 or 8 takes
    // 16 bytes, 17 takes 20, 36 takes 36.
    size_t room = std::max<size_t>((m.len + 3) & ~3u, 16);
    out.resize(at + room, 0xEE);
    nlmsghdr h{};
    h.nlmsg_len = m.len;
    h.nlmsg_type = m.type;
    h.nlmsg_seq = m.seq;
    memcpy(out.data() + at, &h, sizeof h);
  }
  return out;
}

// Queues the answer to one mark. Replies are handed out in the order queued, one per receive, and
// a receive with none left fails with -1.
void script_reply(uint32_t id) {
  std::vector<uint8_t> d = datagram({{MSG_MARK_REPLY, id, 16}});
  // Flags the sender must not carry over into its next mark.
  const uint16_t flags = NLM_F_MULTI | NLM_F_ACK;
  memcpy(d.data() + offsetof(nlmsghdr, nlmsg_flags), &flags, sizeof flags);
  link_rec.receives.push_back({d, long(d.size())});
}

// The capture puts a file behind descriptor 1, whose size is what stdout_on_disk reads. Ending it
// flushes the stream, so the returned text also holds lines the sender itself left in the buffer.
std::string go_captured(Simfeed &f) {
  testing::internal::CaptureStdout();
  f.go();
  return testing::internal::GetCapturedStdout();
}

// The log, the script and the two draw values are globals; setting them afresh keeps one test's
// changes out of the next.
class SimfeedTest : public testing::Test {
 protected:
  void SetUp() override {
    // If setvbuf had failed, the stream could write on its own and the flush positions checked
    // below would prove nothing.
    ASSERT_EQ(kFullyBuffered, 0);
    link_rec_reset();
    gap_value = 1000000;
    next_len = 100;
  }
};

// The clock is read twice per run: before the first burst (5 us after the
// start instant) and before the final sleep (2 ms after it).
constexpr uint64_t kFirstReading = 5000;
// Lies before kFirstTx, so a run with the default gap ends in a sleep. With one packet that is
// (1000005000 - 2000000) / 1000 = 998005 us.
constexpr uint64_t kLastReading = 2000000;
// Expected first transmit time in ns, counted from the start instant and not from the epoch: the
// first reading plus one second of lead.
constexpr uint64_t kFirstTx = kFirstReading + 1000000000;

// trace is the string trace() must give; complete is the completion line up to the packet count.
struct PacingCase {
  uint32_t n;
  const char *trace;
  const char *complete;
};

// A mark follows a burst of 100 only if packets remain, so 100 gives none and 101 gives one. From
// the second full burst on, the sender reads the reply to the previous mark before it sends the
// next, which keeps it at most one unanswered mark ahead at that point.
TEST_F(SimfeedTest, RunPacesBurstsMarksAndWaits) {
  const PacingCase cases[] = {
      {0, "S", "Complete during first burst of "},
      {1, "S D1", "Complete during first burst of "},
      {100, "S D100", "Complete during first burst of "},
      {101, "S D100 M1 D1", "Complete. sent "},
      {250, "S D100 M1 D100 R M2 D50", "Complete. sent "},
      {300, "S D100 M1 D100 R M2 D100", "Complete. sent "},
      {301, "S D100 M1 D100 R M2 D100 R M3 D1", "Complete. sent "},
  };
  for (const PacingCase &c : cases) {
    SCOPED_TRACE("num_pkts " + std::to_string(c.n));
    link_rec_reset();
    next_len = 100;
    // The longest case reads two replies; those left over vanish with the next reset.
    for (uint32_t id = 1; id <= 3; ++id) script_reply(id);
    link_rec.clock_offsets = {kFirstReading, kLastReading};
    Args args = flow_args(c.n);
    Simfeed f(args);
    std::string out = go_captured(f);

    EXPECT_EQ(trace(), c.trace);
    // n packets have n - 1 gaps between them. The guard keeps 0 - 1 from wrapping in 32 bits. For
    // 250 packets the last time is 1000005000 + 249 * 1000000 = 1249005000 ns, and the sleep
    // 1247005 us.
    const uint64_t last_tx = kFirstTx + (c.n > 1 ? uint64_t{c.n - 1} * gap_value : 0);
    const uint64_t sleep_us = (last_tx - kLastReading) / 1000;
    std::string want = "Will send " + std::to_string(c.n) + " packets.\n" +
                       "first pkt sim tx time " + std::to_string(kFirstTx) + "ns\n";
    if (c.n > 0) want += "first departure_time " + std::to_string(kFirstTx) + "\n";
    want += std::string(c.complete) + std::to_string(c.n) + " packets\n";
    want += "final sleep time " + std::to_string(sleep_us) + "us\n";
    EXPECT_EQ(out, want);

    std::vector<LinkEvent> sleeps = link_rec.of(LinkEvent::kSleep);
    ASSERT_EQ(sleeps.size(), 1u);
    EXPECT_EQ(sleeps[0].value, sleep_us);
    EXPECT_EQ(link_rec.of(LinkEvent::kLenDraw).size(), c.n);
    // The first packet leaves at an absolute time and draws no gap.
    EXPECT_EQ(link_rec.of(LinkEvent::kGapDraw).size(), c.n > 0 ? c.n - 1 : 0);
    // One start message and one descriptor message per run, whatever N.
    EXPECT_EQ(link_rec.msgs_made, 1 + 2);
  }
}

// Adds up the descriptors as the simulator has to: the first departure_time is a time, each later
// one a gap. 250 packets need the one scripted reply, to mark 1.
TEST_F(SimfeedTest, DescriptorsCarryArgsFirstTimeThenGapsAndDrawnLengths) {
  link_rec.clock_offsets = {kFirstReading, kLastReading};
  script_reply(1);
  Args args = flow_args(250);
  Simfeed f(args);
  go_captured(f);

  std::vector<LinkEvent> sends = link_rec.of(LinkEvent::kSend);
  // The start message comes first, so index i below is also the descriptor's number, counted from
  // 1.
  ASSERT_EQ(sends.size(), 251u);
  uint64_t tx = 0;
  for (size_t i = 1; i < sends.size(); ++i) {
    SCOPED_TRACE("descriptor " + std::to_string(i));
    ASSERT_EQ(sends[i].type, MSG_PKT_DESCR);
    ASSERT_EQ(sends[i].bytes.size(), NLMSG_HDRLEN + 44);
    pkt_descr d = descr_of(sends[i]);
    EXPECT_EQ(d.src_ip, 0x0A000001u);
    EXPECT_EQ(d.dst_ip, 0x0A000002u);
    EXPECT_EQ(d.src_port, 5001);
    EXPECT_EQ(d.dst_port, 5002);
    const uint8_t zero[6] = {}, mac[6] = {0x02, 0, 0, 0, 0, 0x01};
    EXPECT_EQ(memcmp(d.src_mac, zero, 6), 0);
    EXPECT_EQ(memcmp(d.dst_mac, mac, 6), 0);
    EXPECT_EQ(d.reserved, 0u);
    // Runs from 100 for the first descriptor to 349 for the last.
    EXPECT_EQ(d.payload_len, 100 + i - 1);
    EXPECT_EQ(d.first_pkt, i == 1 ? 1u : 0u);
    EXPECT_EQ(d.departure_time, i == 1 ? kFirstTx : gap_value);
    tx = i == 1 ? d.departure_time : tx + d.departure_time;
  }
  EXPECT_EQ(tx, kFirstTx + 249 * gap_value);
}

// The first packet draws only a length. Each later one draws length, then gap, then is sent, so
// drawing functions that share one random source see a fixed order.
TEST_F(SimfeedTest, DrawsLengthThenGapBeforeEachSend) {
  link_rec.clock_offsets = {kFirstReading, kLastReading};
  Args args = flow_args(3);
  Simfeed f(args);
  go_captured(f);
  std::string order;
  for (const LinkEvent &e : link_rec.events) {
    if (e.kind == LinkEvent::kLenDraw) order += 'L';
    if (e.kind == LinkEvent::kGapDraw) order += 'G';
    if (e.kind == LinkEvent::kSend && e.type == MSG_PKT_DESCR) order += 'D';
  }
  EXPECT_EQ(order, "LDLGDLGD");
}

TEST_F(SimfeedTest, StartMessageAndMarksHaveTheirLayouts) {
  link_rec.clock_offsets = {kFirstReading, kLastReading};
  script_reply(1);
  Args args = flow_args(250);
  Simfeed f(args);
  // The real clock: get_now_ns here would take the scripted readings.
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  const uint64_t before = uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
  go_captured(f);

  std::vector<LinkEvent> sends = link_rec.of(LinkEvent::kSend);
  ASSERT_FALSE(sends.empty());
  ASSERT_EQ(sends[0].type, MSG_SIM_START);
  ASSERT_EQ(sends[0].bytes.size(), NLMSG_HDRLEN + 8);
  uint32_t w[2];
  memcpy(w, sends[0].bytes.data() + NLMSG_HDRLEN, 8);
  // The start instant comes from a microsecond clock, so its nanosecond word is a multiple of
  // 1000.
  EXPECT_EQ(w[1] % 1000, 0u);
  EXPECT_LT(w[1], 1000000000u);
  const uint64_t start = uint64_t{w[0]} * 1000000000 + w[1];
  EXPECT_LE(start, link_rec.last_start_ns);
  // The start is cut to whole microseconds and may seem to precede the earlier reading: with
  // `before` ending in 1999 and the start in 1000, the added 1000 still lets the check pass.
  EXPECT_GE(start + 1000, before);  // microsecond clock, read after `before`

  std::vector<LinkEvent> marks = link_rec.of(LinkEvent::kCustomSend);
  ASSERT_EQ(marks.size(), 2u);
  for (uint32_t k = 0; k < 2; ++k) {
    EXPECT_EQ(marks[k].type, MSG_MARK);
    // The second mark follows a reply carrying NLM_F_MULTI and NLM_F_ACK, so 0 here also shows
    // that the received header's flags were cleared.
    EXPECT_EQ(marks[k].flags, 0);
    EXPECT_EQ(marks[k].seq, k + 1);
    EXPECT_EQ(marks[k].bytes.size(), size_t{NLMSG_HDRLEN});  // a bare header
  }
}

// Each logged event holds the size of the capture file at that moment, so comparing it with the
// length of the expected text shows which lines had been flushed by then.
TEST_F(SimfeedTest, ProgressLinesAreFlushedBeforeTheSendsThatFollowThem) {
  link_rec.clock_offsets = {kFirstReading, kLastReading};
  Args args = flow_args(101);
  Simfeed f(args);
  std::string out = go_captured(f);

  const std::string head = "Will send 101 packets.\nfirst pkt sim tx time " +
                           std::to_string(kFirstTx) + "ns\nfirst departure_time " +
                           std::to_string(kFirstTx) + "\n";
  ASSERT_EQ(out.compare(0, head.size(), head), 0) << out;
  std::vector<LinkEvent> sends = link_rec.of(LinkEvent::kSend);
  ASSERT_EQ(sends.size(), 102u);
  EXPECT_EQ(sends[0].stdout_on_disk, 0);  // the start goes out before any line
  EXPECT_EQ(sends[1].stdout_on_disk, long(head.size()));
  // Same size as at the first descriptor: nothing more is flushed while packets go out.
  EXPECT_EQ(sends[101].stdout_on_disk, long(head.size()));
  // "Will send" is out before the clock is read for the first transmit
  // time; the completion line before it is read for the final sleep.
  std::vector<LinkEvent> clock = link_rec.of(LinkEvent::kClock);
  ASSERT_EQ(clock.size(), 2u);
  EXPECT_EQ(clock[0].stdout_on_disk, long(std::string("Will send 101 packets.\n").size()));
  // The completion line is flushed before the final sleep starts; the
  // sleep line behind it is not.
  const std::string done = head + "Complete. sent 101 packets\n";
  const std::string sleep_line =
      "final sleep time " + std::to_string((kFirstTx + 100 * gap_value - kLastReading) / 1000) +
      "us\n";
  EXPECT_EQ(out, done + sleep_line);
  std::vector<LinkEvent> sleeps = link_rec.of(LinkEvent::kSleep);
  ASSERT_EQ(sleeps.size(), 1u);
  EXPECT_EQ(sleeps[0].stdout_on_disk, long(done.size()));
  EXPECT_EQ(clock[1].stdout_on_disk, long(done.size()));
}

TEST_F(SimfeedTest, SecondRunContinuesMarkIdsAndStartsAFreshTimeline) {
  Args args = flow_args(101);
  Simfeed f(args);
  link_rec.clock_offsets = {kFirstReading, kLastReading};
  go_captured(f);
  const uint64_t first_start = link_rec.last_start_ns;
  // Only the events are cleared. A full reset would also forget last_start_ns, which the
  // comparison with the first run needs.
  link_rec.events.clear();
  // The second run's clock readings come 3 ms after its own start.
  link_rec.clock_offsets = {3000000, 4000000};
  ::timespec pause{0, 2000000};
  nanosleep(&pause, nullptr);  // a later start instant, microsecond clock
  std::string out = go_captured(f);

  // The mark id goes on from the first run, whose only mark was 1, while the descriptors start
  // over with first_pkt set.
  EXPECT_EQ(trace(), "S D100 M2 D1");
  EXPECT_GT(link_rec.last_start_ns, first_start);
  std::vector<LinkEvent> sends = link_rec.of(LinkEvent::kSend);
  ASSERT_EQ(sends.size(), 102u);
  EXPECT_EQ(descr_of(sends[1]).first_pkt, 1u);
  EXPECT_EQ(descr_of(sends[1]).departure_time, 3000000u + 1000000000u);
  EXPECT_EQ(descr_of(sends[2]).first_pkt, 0u);
  EXPECT_NE(out.find("first departure_time 1003000000\n"), std::string::npos) << out;
}

// gap is the one gap between the two packets of the run, so the last transmit time is kFirstTx +
// gap.
struct SleepCase {
  const char *name;
  uint64_t gap;
  uint64_t last_reading;  // clock before the final sleep, from the start
  uint64_t want_us;       // 0: no line, no sleep
};

// In the 2^32 case the gap is chosen so that the last transmit time is 4294967296000 ns; with a
// reading of 0 that leaves 4294967296 us. In the last case 5000 s of gap and 1 s of lead give
// 5001000000 us.
TEST_F(SimfeedTest, FinalSleepCoversTheWholeCountOrIsSkipped) {
  const uint64_t last_tx_short = kFirstTx + 1000000;
  const SleepCase cases[] = {
      {"clock past the last transmit time", 1000000, last_tx_short + 1, 0},
      {"clock exactly at it", 1000000, last_tx_short, 0},
      {"less than a microsecond ahead", 1000000, last_tx_short - 999, 0},
      // 2^32 us and more do not fit usleep's count; the sleep is done in full.
      {"2^32 us ahead", 4294967296000ull - kFirstTx, 0, 4294967296ull},
      {"5001 s ahead", 5000000000000ull, kFirstReading, 5001000000ull},
  };
  for (const SleepCase &c : cases) {
    SCOPED_TRACE(c.name);
    link_rec_reset();
    gap_value = c.gap;
    link_rec.clock_offsets = {kFirstReading, c.last_reading};
    Args args = flow_args(2);
    Simfeed f(args);
    std::string out = go_captured(f);
    uint64_t slept = 0;
    std::vector<LinkEvent> sleeps = link_rec.of(LinkEvent::kSleep);
    for (const LinkEvent &e : sleeps) {
      // A single count must fit in 32 bits, so a longer sleep has to be split over several calls;
      // their sum is compared below.
      EXPECT_LE(e.value, 0xFFFFFFFFull);
      slept += e.value;
    }
    // Taken when the clock has reached the last transmit time. A reading 999 ns short of it goes
    // on to the checks below: the line must then appear with 0us, and the logged sleeps must add
    // up to 0.
    if (c.want_us == 0 && c.last_reading >= last_tx_short) {
      EXPECT_TRUE(sleeps.empty());
      EXPECT_EQ(out.find("final sleep"), std::string::npos) << out;
      continue;
    }
    EXPECT_EQ(slept, c.want_us);
    EXPECT_NE(out.find("final sleep time " + std::to_string(c.want_us) + "us\n"), std::string::npos)
        << out;
  }
}

// In the raw types, 20 is MSG_MARK_REPLY and 17 MSG_PKT_DESCR; 1, 2 and 3 are netlink's own
// NLMSG_NOOP, NLMSG_ERROR and NLMSG_DONE. want is 1 when the reply was found.
struct WaitCase {
  const char *name;
  std::vector<Msg> msgs;
  long count;  // -2: the whole datagram
  int want;
  const char *out;
};

// The walk steps by length rounded up to 4 and gives up at a done message or a length that does
// not fit. In the odd length case 16 + 18 bytes make the count 34, but the rounded step leads to
// 36: the remainder goes below zero and must end the walk, not wrap to a huge unsigned value.
TEST_F(SimfeedTest, WaitForMarkWalksTheReplyDatagram) {
  const uint32_t id = 7;
  const WaitCase cases[] = {
      {"reply alone", {{20, 7, 16}}, -2, 1, ""},
      {"reply with payload", {{20, 7, 24}}, -2, 1, ""},
      {"other id, then ours", {{20, 6, 16}, {20, 7, 16}}, -2, 1, ""},
      {"other types first", {{17, 7, 60}, {1, 0, 17}, {20, 7, 16}}, -2, 1, ""},
      {"error first", {{2, 0, 36}, {20, 7, 16}}, -2, 1, "ERROR\n"},
      {"two errors first", {{2, 0, 36}, {2, 0, 16}, {20, 7, 16}}, -2, 1, "ERROR\nERROR\n"},
      {"done first", {{3, 0, 20}, {20, 7, 16}}, -2, 0, ""},
      {"only other ids", {{20, 6, 16}, {20, 8, 16}}, -2, 0, ""},
      // Bytes behind the received count hold our reply; they must not be read.
      {"odd length ends at the count", {{20, 6, 16}, {1, 0, 18}, {20, 7, 16}}, 34, 0, ""},
      {"count below a header", {{20, 7, 16}}, 12, 0, ""},
      {"length beyond the count", {{20, 7, 32}}, 16, 0, ""},
      {"length below a header", {{1, 0, 8}, {20, 7, 16}}, -2, 0, ""},
      {"zero length", {{1, 0, 0}, {20, 7, 16}}, -2, 0, ""},
      {"empty datagram", {}, 0, 0, ""},
  };
  for (const WaitCase &c : cases) {
    SCOPED_TRACE(c.name);
    link_rec_reset();
    std::vector<uint8_t> d = datagram(c.msgs);
    // The whole datagram lands in the buffer whatever count says, so a walk that trusts the buffer
    // more than the count would find the reply and fail the case.
    link_rec.receives.push_back({d, c.count == -2 ? long(d.size()) : c.count});
    Args args = flow_args(0);
    Simfeed f(args);
    testing::internal::CaptureStdout();
    int got = f.wait_for_mark(id);
    // The end of the capture file is the number of bytes flushed so far. It has to be read before
    // the capture ends, as that flushes the rest.
    const long on_disk = lseek(STDOUT_FILENO, 0, SEEK_END);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(out, c.out);
    EXPECT_EQ(on_disk, 0) << "the ERROR lines are not flushed";
    // One receive per call, even when the reply is not in the datagram: the wait does not try
    // again.
    EXPECT_EQ(link_rec.of(LinkEvent::kReceive).size(), 1u);
  }
}

// Nothing is scripted, so the receive returns -1. Unlike the ERROR lines above, this message must
// already be flushed when the call returns.
TEST_F(SimfeedTest, WaitForMarkReportsAFailedReceiveAtOnce) {
  Args args = flow_args(0);
  Simfeed f(args);
  testing::internal::CaptureStdout();
  int got = f.wait_for_mark(1);
  const long on_disk = lseek(STDOUT_FILENO, 0, SEEK_END);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(got, 0);
  EXPECT_EQ(out, "ERROR RECEIVING\n");
  EXPECT_EQ(on_disk, long(out.size()));
}

// A failed send returns -1 but still uses up its id: 2 is logged and lost, and the next mark is 3.
TEST_F(SimfeedTest, MarksCountOnWhenASendFails) {
  Args args = flow_args(0);
  Simfeed f(args);
  EXPECT_EQ(f.mark_pkts(), 1);
  link_rec.custom_send_result = false;
  EXPECT_EQ(f.mark_pkts(), -1);
  link_rec.custom_send_result = true;
  EXPECT_EQ(f.mark_pkts(), 3);
  std::vector<LinkEvent> marks = link_rec.of(LinkEvent::kCustomSend);
  ASSERT_EQ(marks.size(), 3u);
  EXPECT_EQ(marks[1].seq, 2u);
}

// want is 1 when the run has nothing more to send and 0 when the burst stopped at its limit with
// packets left.
struct BurstCase {
  const char *name;
  uint32_t sent, total, limit;
  int want;
  uint32_t want_sends;
};

// With 6 sent of 5, a plain unsigned difference would be 4294967295 packets still to go; the burst
// must send none. A limit of 0 also counts as finished, although 5 packets remain.
TEST_F(SimfeedTest, SendBurstLimitsAndNothingToSend) {
  const BurstCase cases[] = {
      {"all sent already", 5, 5, 100, 1, 0},
      {"more sent than total", 6, 5, 100, 1, 0},
      {"limit 0", 0, 5, 0, 1, 0},
      {"count of 2^31 or more", 0, 0x80000000u, 0xFFFFFFFFu, 1, 0},
      {"reaches the total", 3, 5, 100, 1, 2},
      {"stops at the limit", 0, 5, 2, 0, 2},
  };
  for (const BurstCase &c : cases) {
    SCOPED_TRACE(c.name);
    link_rec_reset();
    Args args = flow_args(0);
    Simfeed f(args);
    NetLinkMsg msg(sizeof(pkt_descr));
    // The descriptor points into the message's own payload, so what the burst writes through d is
    // what goes out with msg.
    pkt_descr *d = static_cast<pkt_descr *>(msg.payload());
    // Marks a run already under way: every send then draws a gap and moves the time on, so two
    // sends take tx_time_ns from 1000 to 2001000.
    d->first_pkt = 0;
    send_state st{c.sent, 1000};
    EXPECT_EQ(f.send_burst(msg, d, st, c.limit, test_gap, test_len, c.total), c.want);
    EXPECT_EQ(link_rec.of(LinkEvent::kSend).size(), c.want_sends);
    EXPECT_EQ(st.pkts_sent, c.sent + c.want_sends);
    EXPECT_EQ(st.tx_time_ns, 1000 + c.want_sends * gap_value);
  }
}

TEST_F(SimfeedTest, ConstructionAndInit) {
  Args args = flow_args(0);
  {
    // An arbitrary nonzero result, to show that init hands the link's value on unchanged.
    link_rec.init_result = 7;
    Simfeed f(args);
    EXPECT_EQ(link_rec.link_pid, getpid());
    EXPECT_EQ(f.init(), 7);
  }
  EXPECT_EQ(link_rec.links_alive, 0);
  // A control message that cannot be made: the socket object goes too.
  link_rec.fail_msg_of_size = 4096;
  // The throw comes out of a half-built Simfeed, whose own destructor does not run; the link is
  // released only because it is a finished part of the object by then. The size must match the
  // control message's, or nothing throws.
  EXPECT_THROW(Simfeed g(args), std::bad_alloc);
  EXPECT_EQ(link_rec.links_alive, 0);
  EXPECT_EQ(burst_id, 1);
}

// Each progress line before the first burst is flushed on its own: the
// first transmit time is out before the first length is drawn, ahead of
// the departure line that would otherwise carry it out too.
TEST_F(SimfeedTest, FirstTxLineIsOutBeforeTheFirstBurstStarts) {
  // One run that ends within its first burst and one that goes beyond it.
  for (uint32_t n : {1u, 101u}) {
    SCOPED_TRACE("num_pkts " + std::to_string(n));
    link_rec_reset();
    link_rec.clock_offsets = {kFirstReading, kLastReading};
    Args args = flow_args(n);
    Simfeed f(args);
    go_captured(f);
    const std::string head = "Will send " + std::to_string(n) +
                             " packets.\nfirst pkt sim tx time " + std::to_string(kFirstTx) +
                             "ns\n";
    std::vector<LinkEvent> draws = link_rec.of(LinkEvent::kLenDraw);
    ASSERT_EQ(draws.size(), n);
    // The first length is drawn after two lines have been flushed and before the departure line is
    // out.
    EXPECT_EQ(draws[0].stdout_on_disk, long(head.size()));
  }
}

}  // namespace
