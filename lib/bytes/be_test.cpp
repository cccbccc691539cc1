// The big-endian loads and stores: byte order, unaligned places, and that a
// store writes its field's bytes and no others.
#include "lib/bytes/be.hpp"

#include <gtest/gtest.h>

namespace {

TEST(BigEndian, LoadsAndStoresAtEveryAlignment) {
  for (size_t at = 0; at < 4; ++at) {
    uint8_t buf[12];
    memset(buf, 0xEE, sizeof buf);
    store_be32(buf + at, 0x01A2B3C4);
    store_be16(buf + at + 4, 0x1D5E6u);  // only the low 16 bits are stored
    const uint8_t want[6] = {0x01, 0xA2, 0xB3, 0xC4, 0xD5, 0xE6};
    EXPECT_EQ(memcmp(buf + at, want, 6), 0) << "at " << at;
    for (size_t i = 0; i < sizeof buf; ++i) {
      if (i < at || i >= at + 6) {
        EXPECT_EQ(buf[i], 0xEE) << "byte " << i << " at " << at;
      }
    }
    EXPECT_EQ(load_be32(buf + at), 0x01A2B3C4u);
    EXPECT_EQ(load_be16(buf + at + 4), 0xD5E6u);
    EXPECT_EQ(load_be16(buf + at + 1), 0xA2B3u);
  }
}

}  // namespace
