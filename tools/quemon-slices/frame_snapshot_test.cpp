// The snapshot reader must take exactly the frames the decoder takes, and
// read the counters the decoder starts from: a table of frames at the
// edges of each length, on every link framing, each also run through the
// decoder itself.
#include "tools/quemon-slices/frame_snapshot.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "lib/bytes/be.hpp"
#include "lib/event-frame/event_frame_layout.hpp"
#include "monitor/settings.hpp"

namespace {

using namespace event_frame;

struct Case {
  const char *name;
  LinkLayout layout;
  uint32_t len, caplen;
  uint16_t ethertype;
  bool taken;
};

// A frame of `len` bytes with a snapshot and, where it fits, one store on
// queue 3 with length field 10.
std::vector<uint8_t> make_frame(const Case &c) {
  std::vector<uint8_t> f(c.len + 8, 0xEE);
  const uint32_t shift = c.layout.payload_offset - kEthernetHeaderBytes;
  if (c.layout.ethertype_offset + 2 <= f.size())
    store_be16(f.data() + c.layout.ethertype_offset, c.ethertype);
  for (uint32_t k = 0; k < kQueues; ++k) {
    const uint32_t at = kSnapshotOffset + shift + kSnapshotEntryBytes * k;
    if (at + 8 > f.size()) break;
    store_be32(f.data() + at, 1000 * k + 7);
    store_be32(f.data() + at + 4, 10 * k + 3);
  }
  const uint32_t area = kEventAreaOffset + shift;
  if (area + 4 <= f.size()) store_be32(f.data() + area, event_word(kStore, 3, 10, 5));
  return f;
}

struct Seen {
  int events = 0;
  uint32_t packets = 0, size = 0;
};

TEST(FrameSnapshot, TakesExactlyTheFramesTheDecoderTakes) {
  const std::vector<Case> cases = {
      {"Ethernet, bare snapshot", kEthernetLayout, 112, 112, 0x9999, true},
      {"Ethernet, one byte short", kEthernetLayout, 111, 111, 0x9999, false},
      {"Ethernet, captured one byte short", kEthernetLayout, 116, 111, 0x9999, false},
      {"Ethernet, wire one byte short", kEthernetLayout, 111, 116, 0x9999, false},
      {"Ethernet, one event", kEthernetLayout, 116, 116, 0x9999, true},
      {"Ethernet, event cut off", kEthernetLayout, 116, 115, 0x9999, true},
      {"Ethernet, other EtherType", kEthernetLayout, 116, 116, 0x0800, false},
      {"Ethernet, no EtherType", kEthernetLayout, 116, 13, 0x9999, false},
      {"Ethernet, nothing captured", kEthernetLayout, 116, 0, 0x9999, false},
      {"cooked v1, bare snapshot", kLinuxCookedLayout, 114, 114, 0x9999, true},
      {"cooked v1, one byte short", kLinuxCookedLayout, 113, 113, 0x9999, false},
      {"cooked v1, one event", kLinuxCookedLayout, 118, 118, 0x9999, true},
      {"cooked v2, bare snapshot", kLinuxCooked2Layout, 118, 118, 0x9999, true},
      {"cooked v2, one byte short", kLinuxCooked2Layout, 117, 117, 0x9999, false},
      {"cooked v2, one event", kLinuxCooked2Layout, 122, 122, 0x9999, true},
      {"cooked v2, other EtherType", kLinuxCooked2Layout, 122, 122, 0x86DD, false},
  };
  const LinkLayout saved_layout = link_layout;
  const uint16_t saved_ethertype = cap_ethertype;
  for (const Case &c : cases) {
    const std::vector<uint8_t> frame = make_frame(c);
    DelaySnapshot s;
    const bool taken = frame_snapshot(frame.data(), c.caplen, c.len, c.layout, 0x9999, &s);
    EXPECT_EQ(taken, c.taken) << c.name;
    link_layout = c.layout;
    cap_ethertype = 0x9999;
    Seen seen;
    decode_frame_events(
        frame.data(), c.caplen, c.len,
        [](const QueueEvent &e, void *ctx) {
          Seen *s = static_cast<Seen *>(ctx);
          ++s->events;
          s->packets = e.packets;
          s->size = e.size;
        },
        &seen);
    if (seen.events != 0) {
      // The decoder took it: so must we, with the counters it began from.
      ASSERT_TRUE(taken) << c.name;
      EXPECT_EQ(seen.packets, s.packets[3] + 1) << c.name;
      EXPECT_EQ(seen.size, s.size[3] + 20) << c.name;
    }
    if (taken) {
      for (int k = 0; k < kQueues; ++k) {
        EXPECT_EQ(s.size[k], 1000u * k + 7) << c.name << ", queue " << k;
        EXPECT_EQ(s.packets[k], 10u * k + 3) << c.name << ", queue " << k;
      }
    }
  }
  link_layout = saved_layout;
  cap_ethertype = saved_ethertype;
}

// The events before a frame's first whole timestamp record take their
// time from earlier frames: after a lost frame they are the ones whose
// times cannot be trusted. A record cut off at the end of the captured
// bytes is not one the decoder reads.
TEST(FrameSnapshot, CountsTheEventsBeforeTheFirstWholeRecord) {
  enum Word { kEv, kStampPair, kLoneStampWord };
  struct Area {
    const char *name;
    LinkLayout layout;
    std::vector<Word> words;
    uint32_t cut;  ///< bytes of the event area left out of the capture
    uint32_t want;
  };
  const std::vector<Area> cases = {
      {"empty area", kEthernetLayout, {}, 0, 0},
      {"record first", kEthernetLayout, {kStampPair, kEv, kEv}, 0, 0},
      {"two events, then a record", kEthernetLayout, {kEv, kEv, kStampPair, kEv}, 0, 2},
      {"no record", kEthernetLayout, {kEv, kEv, kEv}, 0, 3},
      {"record's second word cut off", kEthernetLayout, {kEv, kLoneStampWord}, 0, 1},
      {"record beyond the captured bytes", kEthernetLayout, {kEv, kStampPair, kEv}, 10, 1},
      {"cooked framing", kLinuxCookedLayout, {kEv, kStampPair}, 0, 1},
  };
  for (const Area &c : cases) {
    const uint32_t shift = c.layout.payload_offset - kEthernetHeaderBytes;
    std::vector<uint8_t> f(kEventAreaOffset + shift, 0);
    store_be16(f.data() + c.layout.ethertype_offset, 0x9999);
    const auto put = [&](uint32_t word) {
      f.resize(f.size() + 4);
      store_be32(f.data() + f.size() - 4, word);
    };
    for (Word w : c.words) {
      if (w == kEv) put(event_word(kRemove, 1, 4, 9));
      if (w != kEv) put(stamp_first_word(uint64_t{5} << 32));
      if (w == kStampPair) put(stamp_second_word(uint64_t{5} << 32));
    }
    const uint32_t len = static_cast<uint32_t>(f.size());
    const uint32_t caplen = len - c.cut;
    EXPECT_EQ(frame_events_before_record(f.data(), caplen, len, c.layout), c.want) << c.name;
  }
}

}  // namespace
