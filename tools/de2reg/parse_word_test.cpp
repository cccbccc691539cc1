/*
 * Checks parse_word from both sides: texts that must give a known word, and texts that must be
 * refused with the output left alone.
 */
#include "tools/de2reg/parse_word.hpp"

#include <gtest/gtest.h>

namespace {

TEST(De2regParseWord, AcceptsHexAndDecimal) {
  const struct {
    const char *text;
    uint32_t value;
  } cases[] = {
      {"0", 0},           {"16", 16},         {"0x10", 16},          {"0X1f", 31},
      {"010", 10},        {"4294967295", 0xFFFFFFFFu}, {"0xFFFFFFFF", 0xFFFFFFFFu},
      {"0x00400000", 0x400000},
  };
  for (const auto &c : cases) {
    uint32_t got = 12345;
    EXPECT_TRUE(parse_word(c.text, &got)) << c.text;
    EXPECT_EQ(got, c.value) << c.text;
  }
}

TEST(De2regParseWord, RefusesWhatIsNotOneWord) {
  // 4294967296 is 2^32, one past the largest word; the last text overflows even strtoull's 64
  // bits, which errno reports.
  for (const char *text : {"", "0x", "x10", "-1", "+1", " 1", "1 ", "12a", "0x1g", "4294967296",
                           "0x100000000", "99999999999999999999999"}) {
    uint32_t got = 12345;
    EXPECT_FALSE(parse_word(text, &got)) << '"' << text << '"';
    EXPECT_EQ(got, 12345u) << '"' << text << '"';
  }
}

}  // namespace
