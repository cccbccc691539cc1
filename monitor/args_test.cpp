/*
 * Runs parseEthertype over a table of accepted and rejected spellings, checking both the result
 * and what happens to the output.
 */
#include "monitor/args.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ParseEthertypeTest, AcceptsOnlyZeroXAndOneToFourHexDigits) {
  struct Case {
    const char *text;
    int result;
    // Not compared in rows whose result is -1.
    uint16_t value;
  };
  const Case cases[] = {
      {"0x5678", 0, 0x5678}, {"0x0", 0, 0},         {"0xffff", 0, 0xFFFF},
      {"0xAbC", 0, 0xABC},   {"0x0800", 0, 0x0800}, {"0x", -1, 0},
      {"0x12345", -1, 0},    {"0x12zz", -1, 0},     {"5678", -1, 0},
      {"0X5678", -1, 0},     {"", -1, 0},           {"0", -1, 0},
      {" 0x1", -1, 0},       {"0x1 ", -1, 0},       {"0x-1", -1, 0},
      {"+0x1", -1, 0},       {"0x0x1", -1, 0},      {"0x00000", -1, 0},
  };
  for (const Case &c : cases) {
    // No accepted row expects 0x4242, so a missing store on success or a stray one on failure
    // shows.
    uint16_t value = 0x4242;
    EXPECT_EQ(parseEthertype(c.text, &value), c.result) << '"' << c.text << '"';
    EXPECT_EQ(value, c.result == 0 ? c.value : 0x4242) << '"' << c.text << '"';
  }
}

} // namespace
