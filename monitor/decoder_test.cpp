// Decoder tests on crafted frames: each frame is handed over in a buffer of
// exactly its captured length, so the sanitizer build catches any read
// beyond the captured bytes.

#include "monitor/decoder.hpp"

#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "lib/bytes/be.hpp"
#include "lib/event-frame/event_frame_layout.hpp"
#include "monitor/settings.hpp"
#include "monitor/test_capture.hpp"
#include "tests/support/event_frames.hpp"

namespace {

using event_frame::event_word;

constexpr uint32_t store(uint32_t q, uint32_t len, uint32_t t) {
  return event_word(event_frame::kStore, q, len, t);
}
constexpr uint32_t removal(uint32_t q, uint32_t len, uint32_t t) {
  return event_word(event_frame::kRemove, q, len, t);
}
constexpr uint32_t drop(uint32_t q, uint32_t len, uint32_t t) {
  return event_word(event_frame::kDrop, q, len, t);
}

// Frames from testkit's builder: addresses 0xA0..0xAB, filler and any tail
// bytes 0xEE, so that the dumps below show which bytes were read.
using testkit::event_frame;
using testkit::one_queue;
using testkit::QueueCounters;
using Snapshot = testkit::FrameSnapshot;

/// Decodes the first caplen bytes of f (len on the wire, -1: all of f).
void decode(const std::vector<uint8_t> &f, uint32_t caplen, int64_t len = -1) {
  std::unique_ptr<uint8_t[]> captured(new uint8_t[caplen == 0 ? 1 : caplen]);
  std::copy(f.begin(), f.begin() + caplen, captured.get());
  const uint32_t wire = len < 0 ? static_cast<uint32_t>(f.size()) : static_cast<uint32_t>(len);
  decode_frame(captured.get(), caplen, wire);
}

void decode(const std::vector<uint8_t> &f) {
  decode(f, static_cast<uint32_t>(f.size()));
}

class DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    time_MSB = 0;
    time_LSB = 0;
    time_from_record = false;
    cap_ethertype = 0x9999;
    very_verbose = false;
    link_layout = kEthernetLayout;
  }
  void TearDown() override {
    cap_ethertype = 0x9999;
    very_verbose = false;
    link_layout = kEthernetLayout;
  }
  StreamCapture capture_;
};

struct FrameCase {
  const char *name;
  std::vector<uint8_t> frame;
  uint32_t caplen;  // captured bytes; the wire length is frame.size()
  bool very_verbose;
  std::string out;
  std::string err;
};

TEST_F(DecoderTest, FramesDecodeToTheirLines) {
  const std::vector<uint32_t> three = {store(3, 10, 1), store(3, 10, 2), store(3, 10, 3)};
  const FrameCase cases[] = {
      {"foreign ethertype", event_frame({store(3, 10, 7)}, {}, 0x0800), 116, false, "", ""},
      {"foreign ethertype, -V", event_frame({store(3, 10, 7)}, {}, 0x0800), 116, true, "",
       "Ethertype 0x0800 doesn't match desired ethertype 0x9999\n"},
      {"112 bytes: snapshot only", event_frame({}, one_queue(3, 100, 2)), 112, false, "", ""},
      {"one store", event_frame({store(3, 10, 7)}, one_queue(3, 100, 2)), 116, false,
       "S 7 3 10 3 120\n", ""},
      {"remove larger than size", event_frame({removal(3, 60, 9)}, one_queue(3, 100, 2)), 116,
       false, "R 9 3 60 1 0\n", ""},
      {"remove equal to size", event_frame({removal(3, 50, 9)}, one_queue(3, 100, 2)), 116, false,
       "R 9 3 50 1 0\n", ""},
      {"remove on empty count", event_frame({removal(3, 10, 9)}, one_queue(3, 100, 0)), 116, false,
       "R 9 3 10 0 80\n", ""},
      {"drop leaves counters", event_frame({drop(3, 200, 4)}, one_queue(3, 100, 2)), 116, false,
       "D 4 3 200 2 100\n", ""},
      {"store wraps both counters",
       event_frame({store(3, 255, 0)}, one_queue(3, 0xFFFFFFFF, 0xFFFFFFFF)), 116, false,
       "S 0 3 255 0 509\n", ""},
      {"largest fields",
       event_frame({drop(7, 255, 0x7FFFF)},
                   [] {
                     Snapshot s{};
                     s[7] = {4294967295u, 4294967295u};
                     return s;
                   }()),
       116, false, "D 524287 7 255 4294967295 4294967295\n", ""},
      {"counters crossing 10^4 and 10^8",
       event_frame({store(3, 1, 1), store(3, 1, 2), removal(3, 1, 3)},
                   one_queue(3, 99999998, 9999)),
       124, false, "S 1 3 1 10000 100000000\nS 2 3 1 10001 100000002\nR 3 3 1 10000 100000000\n",
       ""},
      {"stores accumulate in a frame", event_frame(three, one_queue(3, 100, 2)), 124, false,
       "S 1 3 10 3 120\nS 2 3 10 4 140\nS 3 3 10 5 160\n", ""},
      {"each queue its own counters",
       event_frame({store(0, 1, 1), store(7, 2, 2), removal(0, 1, 3)},
                   [] {
                     Snapshot s{};
                     s[0] = {10, 1};
                     s[7] = {70, 7};
                     return s;
                   }()),
       124, false, "S 1 0 1 2 12\nS 2 7 2 8 74\nR 3 0 1 1 10\n", ""},
      {"timestamp record sets the time",
       event_frame({0x00000001, 0x00080000, store(3, 10, 5)}, one_queue(3, 100, 2)), 124, false,
       "S 4295491589 3 10 3 120\n", ""},
      {"largest time", event_frame({0x3FFFFFFF, 0xFFFFFFFF, drop(0, 0, 0x7FFFF)}), 124, false,
       "D 4611686018427387903 0 0 0 0\n", ""},
      {"timestamp second word's low bits ignored, top bits are time",
       event_frame({0x00000000, 0xC007FFFF, drop(0, 0, 1)}), 124, false, "D 3221225473 0 0 0 0\n",
       ""},
      {"1 to 3 leftover bytes ignored",
       event_frame({store(3, 10, 7)}, one_queue(3, 100, 2), 0x9999, 3), 119, false,
       "S 7 3 10 3 120\n", ""},
      {"captured shorter than wire", event_frame(three, one_queue(3, 100, 2)), 118, false,
       "S 1 3 10 3 120\n", ""},
      {"captured length inside the snapshot", event_frame(three, one_queue(3, 100, 2)), 60, false,
       "", ""},
      {"captured length inside the snapshot, -V", event_frame({}, one_queue(3, 100, 2)), 16, true,
       "[0000] a0 a1 a2 a3\n[0004] a4 a5 a6 a7\n[0008] a8 a9 aa ab\n[0012] 99 99 ee ee\n",
       "Event frame of 112 bytes (16 captured) is shorter than its 112-byte snapshot, skipped\n"},
      {"no ethertype captured", event_frame(three), 13, false, "", ""},
      {"no ethertype captured, -V", event_frame(three), 13, true, "",
       "Frame of 13 captured bytes has no EtherType, skipped\n"},
      {"nothing captured", event_frame(three), 0, true, "",
       "Frame of 0 captured bytes has no EtherType, skipped\n"},
      {"timestamp cut off at the end",
       event_frame({store(3, 10, 7), 0x00000001}, one_queue(3, 100, 2)), 120, false,
       "S 7 3 10 3 120\n", ""},
      {"timestamp cut off by the capture", event_frame({0x00000001, 0x00080000, store(3, 10, 5)}),
       118, false, "", ""},
  };
  for (const FrameCase &c : cases) {
    SCOPED_TRACE(c.name);
    time_MSB = 0;
    time_LSB = 0;
    very_verbose = c.very_verbose;
    decode(c.frame, c.caplen);
    StreamCapture::Streams got = capture_.take();
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
  }
}

TEST_F(DecoderTest, ShortMatchingFrameIsSkipped) {
  // 100 bytes on the wire, all captured: too short for the snapshot.
  std::vector<uint8_t> f = event_frame({});
  f.resize(100);
  decode(f);
  EXPECT_EQ(capture_.take().out, "");
  very_verbose = true;
  decode(f);
  StreamCapture::Streams got = capture_.take();
  EXPECT_EQ(got.err,
            "Event frame of 100 bytes (100 captured) is shorter than its 112-byte snapshot, "
            "skipped\n");
  // The dump still shows the 25 lines of what was captured.
  EXPECT_EQ(std::count(got.out.begin(), got.out.end(), '\n'), 25);
  EXPECT_TRUE(got.out.ends_with("[0092] 00 00 00 00\n[0096] 00 00 00 00\n")) << got.out;
}

TEST_F(DecoderTest, OtherEthertypeSelectsOtherFrames) {
  cap_ethertype = 0x1234;
  decode(event_frame({store(1, 1, 1)}, {}, 0x1234));
  decode(event_frame({store(2, 2, 2)}, {}, 0x9999));
  EXPECT_EQ(capture_.take().out, "S 1 1 1 1 2\n");
}

TEST_F(DecoderTest, TimeStateCarriesAcrossFramesAndQueueStateDoesNot) {
  decode(event_frame({store(3, 10, 5)}, one_queue(3, 100, 2)));
  decode(
      event_frame({0x00000001, 0x00080000, store(3, 10, 5), store(3, 1, 6)}, one_queue(3, 100, 2)));
  decode(event_frame({store(3, 10, 0x7FFFF)}, one_queue(3, 100, 2)));
  // A foreign frame with a timestamp record in it changes nothing.
  decode(event_frame({0x3FFFFFFF, 0xFFF80000}, {}, 0x0800));
  decode(event_frame({drop(3, 0, 1)}, one_queue(3, 500, 9)));
  EXPECT_EQ(capture_.take().out,
            "S 5 3 10 3 120\n"
            "S 4295491589 3 10 3 120\n"
            "S 4295491590 3 1 4 122\n"
            "S 4296015871 3 10 3 120\n"
            "D 4295491585 3 0 9 500\n");
}

TEST_F(DecoderTest, CutOffTimestampKeepsTheTimeState) {
  time_MSB = 7;
  time_LSB = 0x00180000;
  // First word of a record as the last whole word, wire and capture alike.
  decode(event_frame({drop(1, 0, 1), 0x00000003}, {}, 0x9999, 2));
  // Record complete on the wire but its second word not captured.
  std::vector<uint8_t> f = event_frame({0x00000005, 0x00080000, drop(1, 0, 2)});
  decode(f, 118);
  EXPECT_EQ(time_MSB, 7u);
  EXPECT_EQ(time_LSB, 0x00180000u);
  decode(event_frame({drop(1, 0, 3)}));
  EXPECT_EQ(capture_.take().out, "D 30066343937 1 0 0 0\nD 30066343939 1 0 0 0\n");

  very_verbose = true;
  decode(event_frame({0x00000003}));
  EXPECT_EQ(capture_.take().err, "Timestamp record cut off at the end of the frame, skipped\n");
}

TEST_F(DecoderTest, VeryVerboseDumpsTheCapturedFrameAndEachWord) {
  very_verbose = true;
  std::vector<uint8_t> f =
      event_frame({0x00000001, 0x00080000, store(3, 10, 5)}, one_queue(3, 100, 2), 0x9999, 2);
  f[124] = 0xAB;
  f[125] = 0xCD;
  decode(f);  // 126 bytes: the last dump line has the two bytes there are
  const std::string out = capture_.take().out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 32 + 4 + 1);
  EXPECT_EQ(out.substr(0, 40), "[0000] a0 a1 a2 a3\n[0004] a4 a5 a6 a7\n[0");
  const std::string tail =
      "[0120] 58 50 00 05\n"
      "[0124] ab cd\n"
      // no lines for the second word of the record
      "Payload word: 0x00000001\n"
      "Event type: 0x00000000\n"
      "Payload word: 0x58500005\n"
      "Event type: 0x40000000\n"
      "S 4295491589 3 10 3 120\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

  // The dump stops at the captured bytes even when the wire length is larger.
  decode(f, 18, 1514);
  EXPECT_EQ(capture_.take().out,
            "[0000] a0 a1 a2 a3\n[0004] a4 a5 a6 a7\n[0008] a8 a9 aa ab\n"
            "[0012] 99 99 ee ee\n[0016] ee ee\n");
}

TEST_F(DecoderTest, LinesSurviveManyBufferFlushes) {
  // 1000 full-size frames of 350 drops: several times the output buffer.
  std::vector<uint32_t> words;
  for (uint32_t i = 0; i < 350; ++i) {
    words.push_back(drop(i % 8, i % 256, i));
  }
  const std::vector<uint8_t> f = event_frame(words, {}, 0x9999, 2);
  for (int k = 0; k < 1000; ++k) {
    decode(f);
  }
  const std::string out = capture_.take().out;
  size_t at = 0;
  for (int k = 0; k < 1000; ++k) {
    for (uint32_t i = 0; i < 350; ++i) {
      const std::string want = "D " + std::to_string(i) + " " + std::to_string(i % 8) + " " +
                               std::to_string(i % 256) + " 0 0\n";
      ASSERT_EQ(out.compare(at, want.size(), want), 0) << "frame " << k << " word " << i;
      at += want.size();
    }
  }
  EXPECT_EQ(at, out.size());
}

/// The two words of a record whose time bits 61..19 are those of base.
std::vector<uint32_t> record(uint64_t base) {
  return {static_cast<uint32_t>(base >> 32) & 0x3FFFFFFF, static_cast<uint32_t>(base)};
}

// A record's base (low 19 bits 0) and the event bits of the drops that
// follow it: each time printed is base | bits, and the digits that the
// bits carry into are where a printer of the time goes wrong.
struct CarryRow {
  uint64_t base;
  std::vector<uint64_t> bits;
};

constexpr uint64_t kEventBits = 0x7FFFF;
// The k of the sums k x 10^8 the table reaches from below.
constexpr uint64_t kCarryTargets[] = {1, 2, 10, 99, 12345, 9999999999, 46116860184};

// One table of every carry worth trying, from three sources:
// - every digit count: 10^k - 1 and 10^k, 2^32 - 1, 2^32 and 2^62 - 1;
// - bases just below m x 10^k (m 1 and 7, from 10^8 on), and the base
//   before each, with the smallest and largest event bits, and the largest
//   base of all;
// - sums that end just below, exactly on and just past k x 10^8, from the
//   largest base below each.
std::vector<CarryRow> carry_table() {
  std::vector<CarryRow> rows;
  const auto as_row = [&](uint64_t t) { rows.push_back({t & ~kEventBits, {t & kEventBits}}); };
  for (uint64_t t :
       {uint64_t{0}, (uint64_t{1} << 32) - 1, (uint64_t{1} << 62) - 1, uint64_t{1} << 32}) {
    as_row(t);
  }
  for (uint64_t power = 10; power <= 1000000000000000000ull; power *= 10) {
    as_row(power - 1);
    as_row(power);
  }

  const std::vector<uint64_t> extremes = {0, 1, 0x3FFFF, kEventBits};
  rows.push_back({0, extremes});
  rows.push_back({uint64_t{0x3FFFFFFF} << 32 | 0xFFF80000, extremes});
  for (uint64_t power = 100000000; power <= 1000000000000000000ull; power *= 10) {
    for (uint64_t m : {uint64_t{1}, uint64_t{7}}) {
      const uint64_t target = power * m;
      if (target >= (uint64_t{1} << 62)) continue;
      const uint64_t below = target & ~kEventBits;
      rows.push_back({below, extremes});
      if (below >= 0x80000) rows.push_back({below - 0x80000, extremes});
    }
  }

  for (uint64_t k : kCarryTargets) {
    const uint64_t target = k * 100000000;
    const uint64_t below = (target - 1) & ~kEventBits;
    const uint64_t to_next = target - below;  // 1..2^19
    CarryRow row{below, {}};
    for (uint64_t bits : {to_next - 1, to_next, to_next + 1}) {
      if (bits <= kEventBits) row.bits.push_back(bits);
    }
    rows.push_back(row);
  }
  return rows;
}

TEST_F(DecoderTest, TimesCarryIntoEveryDigit) {
  const std::vector<CarryRow> rows = carry_table();
  // The table reaches what it is for: every sum k x 10^8 of the targets,
  // completed by the event bits of a base below it.
  for (uint64_t k : kCarryTargets) {
    const uint64_t target = k * 100000000;
    const bool reached = std::any_of(rows.begin(), rows.end(), [&](const CarryRow &row) {
      return row.base < target &&
             std::find(row.bits.begin(), row.bits.end(), target - row.base) != row.bits.end();
    });
    ASSERT_TRUE(reached) << "no sum of exactly " << k << " x 10^8";
  }

  // Each row as its record and its drops, with small and with large
  // counters; frames of at most 350 words, never splitting a row, so that
  // the time state also crosses frames.
  for (const QueueCounters counts :
       {QueueCounters{0, 0}, QueueCounters{9999, 9999}, QueueCounters{4294967295u, 10000}}) {
    SCOPED_TRACE("counters " + std::to_string(counts.size) + " " + std::to_string(counts.packets));
    time_MSB = time_LSB = 0;
    std::string want;
    std::vector<uint32_t> words;
    for (const CarryRow &row : rows) {
      if (words.size() + 2 + row.bits.size() > 350) {
        decode(event_frame(words, one_queue(5, counts.size, counts.packets)));
        words.clear();
      }
      const std::vector<uint32_t> r = record(row.base);
      words.insert(words.end(), r.begin(), r.end());
      for (uint64_t bits : row.bits) {
        words.push_back(drop(5, 0, static_cast<uint32_t>(bits)));
        char line[80];
        snprintf(line, sizeof line, "D %llu 5 0 %u %u\n",
                 static_cast<unsigned long long>(row.base | bits), counts.packets, counts.size);
        want += line;
      }
    }
    decode(event_frame(words, one_queue(5, counts.size, counts.packets)));
    EXPECT_EQ(capture_.take().out, want);
  }

  // Before any record the time is the event's bits alone, below 10^8; a
  // record whose base is below 10^8 has no leading digits either, and its
  // sums reach 10^8 exactly.
  time_MSB = time_LSB = 0;
  const uint64_t base = 99614720;  // 190 x 2^19, 385280 below 10^8
  std::vector<uint32_t> early = {drop(0, 0, 0), drop(0, 0, 99999), drop(0, 0, 0x7FFFF)};
  const std::vector<uint32_t> r = record(base);
  early.insert(early.end(), r.begin(), r.end());
  for (uint32_t bits : {0u, 385279u, 385280u, 385281u}) early.push_back(drop(0, 0, bits));
  decode(event_frame(early));
  EXPECT_EQ(capture_.take().out,
            "D 0 0 0 0 0\nD 99999 0 0 0 0\nD 524287 0 0 0 0\n"
            "D 99614720 0 0 0 0\nD 99999999 0 0 0 0\nD 100000000 0 0 0 0\nD 100000001 0 0 0 0\n");
}

TEST_F(DecoderTest, WireLengthBoundsTheEventsWhenTheCaptureIsLonger) {
  // Three stores captured (124 bytes), the wire says 116: one event. And a
  // wire length inside the snapshot skips the frame, whatever was captured.
  const std::vector<uint8_t> f =
      event_frame({store(3, 10, 1), store(3, 10, 2), store(3, 10, 3)}, one_queue(3, 100, 2));
  decode(f, 124, 116);
  decode(f, 124, 119);
  decode(f, 124, 100);
  EXPECT_EQ(capture_.take().out, "S 1 3 10 3 120\nS 1 3 10 3 120\n");
  very_verbose = true;
  decode(f, 124, 100);
  StreamCapture::Streams got = capture_.take();
  EXPECT_EQ(got.err,
            "Event frame of 100 bytes (124 captured) is shorter than its 112-byte "
            "snapshot, skipped\n");
  EXPECT_TRUE(got.out.ends_with("[0096] 00 00 00 00\n")) << "the dump stops at the wire length";
  // The same for the records: a record beyond the wire length is cut off.
  decode(event_frame({store(3, 10, 1), 0x00000001, 0x00080000}, one_queue(3, 100, 2)), 124, 120);
  EXPECT_EQ(capture_.take().err, "Timestamp record cut off at the end of the frame, skipped\n");
  EXPECT_EQ(time_MSB, 0u);
}

// Digit-count boundaries of the counters, on both counter writers (below
// 10^4 and above), against snprintf; the times' are in the carry table.
TEST_F(DecoderTest, FieldsAtEveryDigitCountBoundary) {
  std::vector<uint32_t> counters = {0, 4294967295u, 4294967294u};
  for (uint64_t power = 10; power <= 1000000000; power *= 10) {
    counters.push_back(static_cast<uint32_t>(power - 1));
    counters.push_back(static_cast<uint32_t>(power));
  }
  // Every pair of counters as a queue's snapshot, shown by a drop.
  std::string want;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
  for (uint32_t packets : counters) {
    for (uint32_t size : counters) pairs.push_back({packets, size});
  }
  for (size_t at = 0; at < pairs.size(); at += 8) {
    Snapshot snap{};
    std::vector<uint32_t> words;
    for (uint32_t k = 0; k < 8 && at + k < pairs.size(); ++k) {
      snap[k] = {pairs[at + k].second, pairs[at + k].first};
      words.push_back(drop(k, 255, 0x7FFFF));
      char line[80];
      snprintf(line, sizeof line, "D 524287 %u 255 %u %u\n", k, pairs[at + k].first,
               pairs[at + k].second);
      want += line;
    }
    decode(event_frame(words, snap));
  }
  EXPECT_EQ(capture_.take().out, want);
}

TEST_F(DecoderTest, LinuxCookedFramesDecodeAsTheirEthernetForm) {
  const std::vector<uint8_t> eth = event_frame(
      {store(3, 10, 7), 0x00000001, 0x00080000, removal(3, 2, 9)}, one_queue(3, 100, 2));
  const std::string lines = "S 7 3 10 3 120\nR 4295491593 3 2 2 116\n";
  struct LayoutCase {
    const char *name;
    LinkLayout layout;
    int version;  // 0: Ethernet
  } layouts[] = {
      {"Ethernet", kEthernetLayout, 0},
      {"cooked v1", kLinuxCookedLayout, 1},
      {"cooked v2", kLinuxCooked2Layout, 2},
  };
  for (const LayoutCase &l : layouts) {
    SCOPED_TRACE(l.name);
    link_layout = l.layout;
    const std::vector<uint8_t> f = l.version == 0 ? eth : testkit::cooked_frame(eth, l.version);
    const uint32_t shift = l.layout.payload_offset - 14;
    time_MSB = time_LSB = 0;
    decode(f);
    EXPECT_EQ(capture_.take().out, lines);

    // The same frame with its last word not captured, then with no whole
    // snapshot: the offsets move with the header, the limits with them.
    time_MSB = time_LSB = 0;
    decode(f, 112 + shift + 15);
    EXPECT_EQ(capture_.take().out, "S 7 3 10 3 120\n");
    very_verbose = true;
    decode(f, 111 + shift);
    StreamCapture::Streams short_frame = capture_.take();
    EXPECT_EQ(short_frame.err, "Event frame of " + std::to_string(f.size()) + " bytes (" +
                                   std::to_string(111 + shift) +
                                   " captured) is shorter than its 112-byte snapshot, skipped\n");
    // An EtherType that is not the one looked for, at the layout's place.
    std::vector<uint8_t> other = f;
    other[l.layout.ethertype_offset] = 0x08;
    other[l.layout.ethertype_offset + 1] = 0x00;
    decode(other);
    EXPECT_EQ(capture_.take().err, "Ethertype 0x0800 doesn't match desired ethertype 0x9999\n");
    // Too short to hold the EtherType.
    decode(f, l.layout.ethertype_offset + 1);
    EXPECT_EQ(capture_.take().err, "Frame of " + std::to_string(l.layout.ethertype_offset + 1) +
                                       " captured bytes has no EtherType, skipped\n");
    very_verbose = false;
  }
}

std::vector<QueueEvent> decode_to_events(const std::vector<uint8_t> &f, uint32_t caplen) {
  std::unique_ptr<uint8_t[]> captured(new uint8_t[caplen == 0 ? 1 : caplen]);
  std::copy(f.begin(), f.begin() + caplen, captured.get());
  std::vector<QueueEvent> events;
  decode_frame_events(
      captured.get(), caplen, static_cast<uint32_t>(f.size()),
      [](const QueueEvent &e, void *ctx) {
        static_cast<std::vector<QueueEvent> *>(ctx)->push_back(e);
      },
      &events);
  return events;
}

std::string show(const QueueEvent &e) {
  return std::string(1, e.type) + " " + std::to_string(e.time) + " " + std::to_string(e.queue) +
         " " + std::to_string(e.length) + " " + std::to_string(e.packets) + " " +
         std::to_string(e.size) + (e.early ? " early" : "");
}

TEST_F(DecoderTest, EventRecordsFollowTheSameWalkAsTheLines) {
  // A frame before any record (early events), a record inside a frame, a
  // frame cut inside a record, a foreign frame and the next frame, which
  // keeps the time state.
  const std::vector<std::pair<std::vector<uint8_t>, uint32_t>> frames = {
      {event_frame({store(3, 10, 7), removal(3, 60, 8), drop(3, 5, 9)}, one_queue(3, 100, 2)), 124},
      {event_frame(
           {drop(0, 1, 1), 0x00000002, 0x00180000, store(0, 255, 0x7FFFF), removal(0, 0, 3)}),
       132},
      {event_frame({0x00000009, 0x00000000, store(1, 1, 1)}), 118},
      {event_frame({0x3FFFFFFF, 0xFFF80000, store(1, 1, 1)}, {}, 0x0800), 124},
      {event_frame({store(5, 4, 0x12345)},
                   [] {
                     Snapshot s{};
                     s[5] = {4294967295u, 99};
                     return s;
                   }()),
       116},
  };
  const std::vector<std::string> want = {
      "S 7 3 10 3 120 early",     "R 8 3 60 2 0 early", "D 9 3 5 2 0 early", "D 1 0 1 0 0 early",
      "S 8592031743 0 255 1 510",  // 2 << 32 | 0x180000 | 0x7FFFF
      "R 8591507459 0 0 0 510",
      "S 8591582021 5 4 100 7",  // the same base | 0x12345
  };
  std::vector<std::string> got;
  for (const auto &[f, caplen] : frames) {
    for (const QueueEvent &e : decode_to_events(f, caplen)) got.push_back(show(e));
  }
  EXPECT_EQ(got, want);
  EXPECT_EQ(capture_.take().out, "") << "the record output prints nothing";

  // The lines of the same frames, from a fresh time state.
  time_MSB = time_LSB = 0;
  time_from_record = false;
  for (const auto &[f, caplen] : frames) decode(f, caplen);
  std::string lines;
  for (std::string line : want) {
    if (line.ends_with(" early")) line.resize(line.size() - 6);
    lines += line + "\n";
  }
  EXPECT_EQ(capture_.take().out, lines);

  // -V changes nothing for records and prints nothing.
  very_verbose = true;
  EXPECT_EQ(decode_to_events(frames[4].first, 116).size(), 1u);
  StreamCapture::Streams quiet = capture_.take();
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

}  // namespace
