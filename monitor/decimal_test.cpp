// The report-line number writers against snprintf, exhaustively where the
// range is small and at every power of ten and its neighbours, and that
// each stores no more than the room it claims.

#include "monitor/decimal.hpp"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

namespace {

std::string printed(const char *format, uint32_t v) {
  char text[32];
  snprintf(text, sizeof text, format, v);
  return text;
}

std::vector<uint32_t> edge_values() {
  std::vector<uint32_t> values = {0, 4294967295u, 4294967294u, 2147483648u, 2147483647u};
  for (uint64_t power = 1; power <= 1000000000; power *= 10) {
    for (int64_t d = -2; d <= 2; ++d) {
      if (static_cast<int64_t>(power) + d >= 0) {
        values.push_back(static_cast<uint32_t>(power + d));
      }
    }
  }
  for (int bit = 0; bit < 32; ++bit) {
    values.push_back(uint32_t{1} << bit);
    values.push_back((uint32_t{1} << bit) - 1);
  }
  for (uint32_t v = 0; v < 200000; ++v) {
    values.push_back(v);
  }
  return values;
}

// Runs a writer on a buffer filled with '#', returning what it wrote up to
// the returned end, and checks that nothing beyond `room` bytes changed.
template <class Writer>
std::string written(Writer writer, size_t room) {
  char buffer[48];
  memset(buffer, '#', sizeof buffer);
  char *end = writer(buffer + 8);
  for (size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(buffer[i], '#') << "wrote before its place";
  }
  for (size_t i = 8 + room; i < sizeof buffer; ++i) {
    EXPECT_EQ(buffer[i], '#') << "wrote past its room at " << i - 8;
  }
  return std::string(buffer + 8, end);
}

TEST(DecimalTest, WritersMatchSnprintf) {
  for (uint32_t v : edge_values()) {
    ASSERT_EQ(written([v](char *p) { return decimal::put_number(p, v); }, 10), printed("%u", v))
        << v;
    ASSERT_EQ(written([v](char *p) { return decimal::put_number_and_blank(p, v); }, 11),
              printed("%u ", v))
        << v;
    // A counter held in 64 bits past 2^32 (a store that wrapped) shows its
    // low 32 bits.
    const uint64_t wrapped = uint64_t{v} + (uint64_t{1} << 32);
    ASSERT_EQ(written([wrapped](char *p) { return decimal::put_number_and_blank(p, wrapped); }, 11),
              printed("%u ", v))
        << v;
    if (v < 100000000) {
      ASSERT_EQ(written([v](char *p) { return decimal::put_number_below_10e8(p, v); }, 8),
                printed("%u", v))
          << v;
      ASSERT_EQ(written([v](char *p) { return decimal::put_eight_digits(p, v); }, 8),
                printed("%08u", v))
          << v;
    }
    if (v < 10000) {
      ASSERT_EQ(written([v](char *p) { return decimal::put_number_below_10k(p, v); }, 8),
                printed("%u", v))
          << v;
    }
  }
}

}  // namespace
