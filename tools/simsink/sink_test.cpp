// simsink's timeline rebuild and its reply datagrams.
#include "sink.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "lib/netlink/nl_walk.hpp"

namespace {

// What the hooks were handed, in order of arrival. Tests pass its address as the hooks' context,
// and each hook casts it back.
struct Seen {
  std::vector<uint64_t> tx;
  std::vector<uint32_t> marks;
};

void seen_packet(void *ctx, const pkt_descr &, uint64_t tx) {
  static_cast<Seen *>(ctx)->tx.push_back(tx);
}
void seen_mark(void *ctx, uint32_t id, uint32_t) {
  static_cast<Seen *>(ctx)->marks.push_back(id);
}

// Builds a datagram that holds exactly one message, so its size and nlmsg_len agree; tests that
// need a false length patch it afterwards.
std::vector<uint8_t> message(uint16_t type, uint32_t seq, const void *payload, uint32_t plen) {
  std::vector<uint8_t> m(NLMSG_HDRLEN + plen);
  nlmsghdr h{};
  h.nlmsg_len = uint32_t(m.size());
  h.nlmsg_type = type;
  h.nlmsg_seq = seq;
  memcpy(m.data(), &h, sizeof h);
  if (plen > 0) memcpy(m.data() + NLMSG_HDRLEN, payload, plen);
  return m;
}

// The payload is two 32-bit words, seconds and then nanoseconds, which sink_take joins into one
// instant in ns.
std::vector<uint8_t> start_msg(uint32_t seq, uint32_t sec, uint32_t nsec) {
  uint32_t w[2] = {sec, nsec};
  return message(MSG_SIM_START, seq, w, 8);
}

// With `first` set, `dep` counts from the start instant; without it, from the packet before. The
// payload length stays 0, which is still a packet that can be written.
std::vector<uint8_t> descr_msg(uint32_t seq, uint32_t first, uint64_t dep) {
  pkt_descr d{};
  d.first_pkt = first;
  d.departure_time = dep;
  return message(MSG_PKT_DESCR, seq, &d, sizeof d);
}

TEST(Sink, RebuildsTransmitTimesFromStartFirstAndGaps) {
  Seen seen;
  SinkHooks hooks{&seen, seen_packet, seen_mark};
  SinkState s;
  // The mark has number 1 between descriptors 3 and 4, yet 4 is not counted out of order: mark ids
  // stand apart from the descriptors' sequence. Descriptors 2 and 8 are in order because each
  // follows the number of its start message, 1 and 7.
  const std::vector<std::vector<uint8_t>> flow = {
      descr_msg(1, 1, 5),  // before any start: cannot be placed
      start_msg(1, 100, 500000),
      descr_msg(2, 1, 1000000000),
      descr_msg(3, 0, 5),
      message(MSG_MARK, 1, nullptr, 0),
      descr_msg(4, 0, 7),
      descr_msg(6, 0, 1),
      // A second run on the same socket starts a fresh timeline.
      start_msg(7, 200, 0),
      descr_msg(8, 0, 3),
      descr_msg(9, 1, 10),
  };
  // Each message arrives as a datagram of its own, so the timeline has to live on in `s` from one
  // call to the next.
  for (const auto &m : flow) sink_take(s, m.data(), uint32_t(m.size()), 1234, hooks);

  const uint64_t t0 = 100000000000ull + 500000 + 1000000000;
  // From t0 = 101.000500000 s the gaps 5, 7 and 1 add up to 5, 12 and 13. The second start drops
  // that timeline, so the gap of 3 after it has nothing to build on, and the next first packet
  // lands at 200 s + 10 ns.
  const std::vector<uint64_t> want = {t0, t0 + 5, t0 + 12, t0 + 13, 200000000010ull};
  EXPECT_EQ(seen.tx, want);
  EXPECT_EQ(seen.marks, std::vector<uint32_t>{1});
  // Counts the two unplaced ones too, so it is 7 while only 5 packets reached the hook.
  EXPECT_EQ(s.stats.descriptors, 7u);
  EXPECT_EQ(s.stats.unplaced, 2u);      // before the start; gap before a first
  EXPECT_EQ(s.stats.out_of_order, 2u);  // the very first, and seq 6 after 4
  EXPECT_EQ(s.stats.starts, 2u);
  // The first time stays that of the first run; a second start does not reset it, while the last
  // time moves on to the second run.
  EXPECT_EQ(s.stats.first_tx_ns, t0);
  EXPECT_EQ(s.stats.last_tx_ns, 200000000010ull);
}

TEST(Sink, StopsAtAMessageThatClaimsMoreThanArrived) {
  Seen seen;
  SinkHooks hooks{&seen, seen_packet, seen_mark};
  SinkState s;
  std::vector<uint8_t> d = message(MSG_MARK, 1, nullptr, 0);
  std::vector<uint8_t> second = message(MSG_MARK, 2, nullptr, 0);
  d.insert(d.end(), second.begin(), second.end());
  nlmsghdr h;
  // Each mark is a bare 16-byte header, so the second one begins at offset 16. Its length is
  // changed to 40 with only 16 bytes left, while the first mark before it is still handed on.
  memcpy(&h, d.data() + 16, sizeof h);
  h.nlmsg_len = 40;
  memcpy(d.data() + 16, &h, sizeof h);
  sink_take(s, d.data(), uint32_t(d.size()), 1, hooks);
  EXPECT_EQ(seen.marks, std::vector<uint32_t>{1});
  EXPECT_EQ(s.stats.malformed, 1u);
}

TEST(Sink, ADescriptorNoIpv4PacketCanCarryIsCountedNotHandedOnButKeepsItsTime) {
  Seen seen;
  SinkHooks hooks{&seen, seen_packet, seen_mark};
  SinkState s;
  struct Case {
    uint32_t payload;
    bool written;
  } cases[] = {{0, true},
               {kMaxUdpPayload, true},
               {kMaxUdpPayload + 1, false},
               {0xFFFFFFFFu, false},
               {1472, true}};
  std::vector<uint8_t> m = start_msg(1, 100, 0);
  sink_take(s, m.data(), uint32_t(m.size()), 1, hooks);
  uint32_t seq = 2;
  uint64_t t = 100000000000ull, expect_written = 0;
  std::vector<uint64_t> want;
  for (const Case &c : cases) {
    pkt_descr d{};
    d.first_pkt = seq == 2;
    d.departure_time = seq == 2 ? 1000 : 10;
    d.payload_len = c.payload;
    // Moves on for refused descriptors too: the offsets are 1000, 1010, 1020, 1030 and 1040, of
    // which 1020 and 1030 are not handed on. Were their gaps dropped, the last packet would come
    // out at 1020.
    t += d.departure_time;
    if (c.written) {
      want.push_back(t);
      ++expect_written;
    }
    m = message(MSG_PKT_DESCR, seq++, &d, sizeof d);
    sink_take(s, m.data(), uint32_t(m.size()), 1, hooks);
  }
  EXPECT_EQ(seen.tx, want);
  EXPECT_EQ(s.stats.descriptors, 5u);
  EXPECT_EQ(s.stats.too_long, 2u);
  EXPECT_EQ(s.stats.last_tx_ns, t);
  EXPECT_EQ(seen.tx.size(), expect_written);
}

TEST(Sink, ReplyDatagramsPutExtrasAheadOfTheReply) {
  struct Case {
    std::vector<ReplyExtra> extras;
    std::vector<uint16_t> types;
    std::vector<uint32_t> seqs;
  } cases[] = {
      {{}, {20}, {9}},
      {{ReplyExtra::kOtherId}, {20, 20}, {1000009, 9}},
      {{ReplyExtra::kError, ReplyExtra::kDone}, {2, 3, 20}, {9, 9, 9}},
      {{ReplyExtra::kDone, ReplyExtra::kOtherId, ReplyExtra::kError},
       {3, 20, 2, 20},
       {9, 1000009, 9, 9}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.types.size());
    // Aligned because the walk below reads the message headers in place through a pointer.
    alignas(4) uint8_t buf[256];
    size_t len = build_mark_reply(buf, sizeof buf, 9, c.extras, 77);
    ASSERT_GT(len, 0u);
    EXPECT_EQ(len % 4, 0u);
    std::vector<uint16_t> types;
    std::vector<uint32_t> seqs;
    uint32_t rem = uint32_t(len);
    const nlmsghdr *m = reinterpret_cast<const nlmsghdr *>(buf);
    // nl_msg_next lowers `rem` by the message it steps over. The length is checked before a
    // message's fields are used, and a remainder of 0 at the end shows that no bytes are left
    // over.
    while (m != nullptr && rem > 0) {
      ASSERT_TRUE(nl_msg_ok(m, rem));
      // The port id given to build_mark_reply is on the extras as well as on the reply.
      EXPECT_EQ(m->nlmsg_pid, 77u);
      types.push_back(m->nlmsg_type);
      seqs.push_back(m->nlmsg_seq);
      if (m->nlmsg_type == NLMSG_ERROR) {
        nlmsgerr e;
        memcpy(&e, reinterpret_cast<const uint8_t *>(m) + NLMSG_HDRLEN, sizeof e);
        // An error of 0 would be a plain acknowledgement in netlink, so the value must be
        // negative. The header that follows it names the request it answers, here a mark.
        EXPECT_LT(e.error, 0);
        EXPECT_EQ(e.msg.nlmsg_type, MSG_MARK);
      }
      m = nl_msg_next(m, &rem);
    }
    EXPECT_EQ(rem, 0u);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(seqs, c.seqs);
    // Too small a buffer gives no datagram rather than a cut one.
    EXPECT_EQ(build_mark_reply(buf, len - 4, 9, c.extras, 77), 0u);
  }
}

}  // namespace

TEST(Sink, ReplyRoomFitsEveryMixOfExtras) {
  // Long lists too: the reply must fit the room made for it, or the
  // sender waits for a reply that never comes.
  std::vector<ReplyExtra> all_errors(64, ReplyExtra::kError);
  std::vector<ReplyExtra> mixed;
  for (int i = 0; i < 21; ++i)
    mixed.insert(mixed.end(), {ReplyExtra::kOtherId, ReplyExtra::kError, ReplyExtra::kDone});
  // The list of 64 errors is as long as kSinkMaxExtras allows, and the mixed one has 21 * 3 = 63
  // entries.
  for (const std::vector<ReplyExtra> &extras :
       {std::vector<ReplyExtra>{}, std::vector<ReplyExtra>{ReplyExtra::kDone}, all_errors, mixed}) {
    SCOPED_TRACE(extras.size());
    const size_t room = mark_reply_bytes(extras);
    std::vector<uint8_t> buf(room);
    // Equality shows that mark_reply_bytes is exact: one byte less and build_mark_reply would
    // return 0, as it does for a buffer too small.
    EXPECT_EQ(build_mark_reply(buf.data(), room, 5, extras, 1), room);
    EXPECT_LE(room, size_t{NLMSG_HDRLEN} + 4096);  // what the sender's control message takes
  }
}

namespace {

// A departure that would carry the time past 2^64 - 1 ns would wrap it to
// before the run: counted, not handed on, and the timeline stays put.
TEST(Sink, ADepartureThatWouldWrapTheTimeIsCountedNotHandedOn) {
  constexpr uint64_t kMax = UINT64_MAX;
  const uint64_t start = 100000000000ull;
  const struct Case {
    const char *name;
    uint32_t first;
    uint64_t departure;
    bool handed_on;
  } cases[] = {
      {"first, the most a start allows", 1, kMax - start, true},
      {"then a gap of 2^64 - 1", 0, kMax, false},
      {"then a gap of 1 past the end", 0, 1, false},
      {"then a gap of 0: still at the end", 0, 0, true},
      {"a new first wrapping from the start", 1, kMax, false},
      {"a new first near the start", 1, 5, true},
      {"a gap of 2^64 - 1 from there", 0, kMax, false},
      {"a gap of 7 from the same place", 0, 7, true},
  };
  Seen seen;
  SinkHooks hooks{&seen, seen_packet, seen_mark};
  SinkState s;
  std::vector<uint8_t> m = start_msg(1, 100, 0);
  sink_take(s, m.data(), uint32_t(m.size()), 1, hooks);
  uint32_t seq = 2;
  uint64_t wrapped = 0;
  std::vector<uint64_t> want;
  // The last time handed on. Refused cases leave it alone, so the next gap is expected to count
  // from there.
  uint64_t t = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    m = descr_msg(seq++, c.first, c.departure);
    sink_take(s, m.data(), uint32_t(m.size()), 1, hooks);
    if (c.handed_on) {
      t = c.first ? start + c.departure : t + c.departure;
      want.push_back(t);
    } else {
      ++wrapped;
    }
    EXPECT_EQ(seen.tx, want);
    EXPECT_EQ(s.stats.wrapped, wrapped);
    for (uint64_t tx : seen.tx) EXPECT_GE(tx, start);  // never before the run
  }
  // The new first packet at start + 5 and the gap of 7 give 12; the refused gap between them adds
  // nothing.
  EXPECT_EQ(s.stats.last_tx_ns, start + 12);
}

}  // namespace
