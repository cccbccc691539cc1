#include "monitor/args.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseEthertypeTest, AcceptsZeroXAndAnyHexValueThatFitsSixteenBits) {
  struct Case {
    const char *text;
    int result;
    uint16_t value;
  };
  const Case cases[] = {
      {"0x5678", 0, 0x5678},
      {"0x0", 0, 0},
      {"0xffff", 0, 0xFFFF},
      {"0xAbC", 0, 0xABC},
      {"0x0800", 0, 0x0800},
      // Leading zeros, however many, before a value of up to four digits.
      {"0x09999", 0, 0x9999},
      {"0x00009999", 0, 0x9999},
      {"0x0000000000000000ffff", 0, 0xFFFF},
      {"0x00000", 0, 0},
      {"0x00001", 0, 1},
      // Above 0xFFFF, with and without zeros in front: refused, not cut to
      // 16 bits.
      {"0x10000", -1, 0},
      {"0x12345", -1, 0},
      {"0x010000", -1, 0},
      {"0x000fffff", -1, 0},
      {"0xffffffffffffffff9999", -1, 0},
      // Junk.
      {"0x", -1, 0},
      {"0x12zz", -1, 0},
      {"0x00zz", -1, 0},
      {"0x000 ", -1, 0},
      {"5678", -1, 0},
      {"0X5678", -1, 0},
      {"", -1, 0},
      {"0", -1, 0},
      {" 0x1", -1, 0},
      {"0x1 ", -1, 0},
      {"0x-1", -1, 0},
      {"+0x1", -1, 0},
      {"0x0x1", -1, 0},
      {"0x00x1", -1, 0},
  };
  for (const Case &c : cases) {
    uint16_t value = 0x4242;
    EXPECT_EQ(parse_quemon_ethertype(c.text, &value), c.result) << '"' << c.text << '"';
    EXPECT_EQ(value, c.result == 0 ? c.value : 0x4242) << '"' << c.text << '"';
  }
}

}  // namespace
