// Event frames on the wire: word layouts, snapshot offsets, byte order.
#include "tools/evgen/event_frame.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "lib/bytes/be.hpp"
#include "lib/ipsum/ip_checksum.hpp"

namespace evgen {
namespace {

TEST(EventFrame, WordsCarryTypeQueueLengthAndTimeBits) {
  // A word holds the type in bits 31..30, the queue in 29..27, the length in 26..19 and the time
  // in 18..0. The first case is 01, 011, 00001010 and 5, which gives 0x58500005.
  struct Case {
    BoardItem item;
    uint32_t word;
  } cases[] = {
      {{ItemKind::kStore, 3, 10, 5}, 0x58500005},
      {{ItemKind::kRemove, 7, 255, 0x7FFFF}, 0xBFFFFFFF},
      {{ItemKind::kRemove, 0, 0, 0}, 0x80000000},
      // Time bits above 18 stay out of the word.
      {{ItemKind::kDrop, 0, 0, (uint64_t{1} << 40) | (1u << 19) | 3}, 0xC0000003},
      {{ItemKind::kDrop, 4, 128, 0x12345}, 0xE4012345},
  };
  for (const Case &c : cases) {
    char what[64];
    std::snprintf(what, sizeof what, "kind %u queue %u len %u time 0x%llx", unsigned(c.item.kind),
                  c.item.queue, c.item.len, (unsigned long long)c.item.time);
    EXPECT_EQ(event_word(c.item), c.word) << what;
  }

  // A record is the 62-bit time cut at bit 32. Bits 63..62 are 0 in these times, so the first
  // word's top two bits read as type 0, a timestamp record.
  struct StampCase {
    uint64_t time;
    uint32_t first, second;
  } stamps[] = {
      {(uint64_t{1} << 32) + (1u << 19) + 5, 0x00000001, 0x00080005},
      {0x3FFFFFFFFFFFFFFF, 0x3FFFFFFF, 0xFFFFFFFF},
      {0x2000000080000000, 0x20000000, 0x80000000},
  };
  for (const StampCase &s : stamps) {
    EXPECT_EQ(stamp_first_word(s.time), s.first) << std::hex << "time 0x" << s.time;
    EXPECT_EQ(stamp_second_word(s.time), s.second) << std::hex << "time 0x" << s.time;
  }
}

TEST(EventFrame, LayoutOfAnEventFrame) {
  FrameContent content;
  // Every byte position and queue gets its own value, so a swapped byte order, a swapped pair of
  // counters or a wrong stride shows.
  for (int k = 0; k < kQueues; ++k) content.snapshot[k] = {0x01020300u + k, 0xA0B0C000u + k};
  const uint64_t t = 0x0000000123456789;
  content.items = {{ItemKind::kStore, 3, 10, 5}, {ItemKind::kStamp, 0, 0, t}};
  const unsigned size = 127;  // three words and three bytes over
  // One byte more than the frame, as a guard: the last check finds it still 0xEE only if the
  // filler stopped at byte 126.
  std::vector<uint8_t> frame(size + 1, 0xEE);
  encode_event_frame(content, 0x1234, 7, size, frame.data());

  EXPECT_EQ(frame[12], 0x12);
  EXPECT_EQ(frame[13], 0x34);
  // The offsets here are plain numbers and not the header's constants, so a changed constant fails
  // the test.
  for (int k = 0; k < kQueues; ++k) {
    EXPECT_EQ(load_be32(&frame[48 + 8 * k]), 0x01020300u + k) << "size of queue " << k;
    EXPECT_EQ(load_be32(&frame[52 + 8 * k]), 0xA0B0C000u + k) << "packets of queue " << k;
  }
  EXPECT_EQ(load_be32(&frame[112]), 0x58500005u);
  EXPECT_EQ(load_be32(&frame[116]), 0x00000001u);
  EXPECT_EQ(load_be32(&frame[120]), 0x23456789u);
  EXPECT_EQ(frame[124], 0x5A);
  EXPECT_EQ(frame[126], 0x5A);
  EXPECT_EQ(frame[127], 0xEE) << "wrote past the frame";
}

TEST(EventFrame, ForeignFrameIsValidIpv4) {
  std::mt19937_64 rng(1);
  std::vector<uint8_t> frame(200);
  encode_foreign_frame(rng, 200, frame.data());
  EXPECT_EQ(frame[12], 0x08);
  EXPECT_EQ(frame[13], 0x00);
  EXPECT_EQ(frame[14], 0x45);
  // The IPv4 total length leaves out the 14 Ethernet bytes: 200 - 14 = 186.
  EXPECT_EQ(frame[16] << 8 | frame[17], 186);
  // The sum runs over the 20 header bytes with the checksum field included, and comes to 0 when
  // that field is right.
  EXPECT_EQ(inet_checksum(&frame[14], 20), 0) << "IPv4 header checksum does not verify";
}

}  // namespace
}  // namespace evgen
