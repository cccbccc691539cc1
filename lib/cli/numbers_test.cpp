/*
 * Checks the number parsers with tables of accepted and refused texts. Each table test presets the
 * output to a marker, parses, and then expects either the listed value or the marker still in
 * place, so a parser that stores before it has finished checking is caught. The grammar tables
 * print a failing text in quotes, since blanks and empty strings matter there. Two further tests
 * cover the environment variable, which the whole process shares, and the failure callback of
 * count_option.
 */
#include "lib/cli/numbers.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

namespace {

// One table per grammar: what it takes, with the value, and what it refuses
// (the output must then stay as it was).
struct Case {
  const char *text;
  bool ok;
  uint64_t value;
};

// The limit is 65535 here, so 65535 and 65536 straddle it, while the long row of nines overflows
// 64 bits before the limit is compared.
TEST(Numbers, DecimalCounts) {
  const Case cases[] = {
      {"0", true, 0},      {"010", true, 10}, {"65535", true, 65535},
      {"65536", false, 0}, {"", false, 0},    {"-1", false, 0},
      {"+1", false, 0},    {" 1", false, 0},  {"1 ", false, 0},
      {"0x10", false, 0},  {"1e3", false, 0}, {"99999999999999999999999", false, 0},
  };
  for (const Case &c : cases) {
    uint64_t got = 12345;
    EXPECT_EQ(parse_uint(c.text, 65535, &got), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(got, c.ok ? c.value : 12345u) << '"' << c.text << '"';
  }
  // With the limit at UINT64_MAX the comparison with max cannot fail, so the text one past it is
  // refused by from_chars reporting overflow.
  uint64_t got = 0;
  EXPECT_TRUE(parse_uint("18446744073709551615", UINT64_MAX, &got));
  EXPECT_EQ(got, UINT64_MAX);
  EXPECT_FALSE(parse_uint("18446744073709551616", UINT64_MAX, &got));
}

// Both bases are tried at the 32-bit edge: 4294967295 and 0xFFFFFFFF pass, and one more fails in
// each. "0x-1" shows that a sign is refused after the prefix too.
TEST(Numbers, Words) {
  const Case cases[] = {
      {"0", true, 0},
      {"16", true, 16},
      {"0x10", true, 16},
      {"0X1f", true, 31},
      {"010", true, 10},
      {"4294967295", true, 0xFFFFFFFFu},
      {"0xFFFFFFFF", true, 0xFFFFFFFFu},
      {"0x00400000", true, 0x400000},
      {"", false, 0},
      {"0x", false, 0},
      {"x10", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"12a", false, 0},
      {"0x1g", false, 0},
      {"0x-1", false, 0},
      {"4294967296", false, 0},
      {"0x100000000", false, 0},
      {"99999999999999999999999", false, 0},
  };
  for (const Case &c : cases) {
    uint32_t got = 12345;
    EXPECT_EQ(parse_word(c.text, &got), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(got, c.ok ? c.value : 12345u) << '"' << c.text << '"';
  }
}

// Negative words reach down to -2147483648, stored as 0x80000000, while words without a sign go up
// to 0xFFFFFFFF; so "-1" and "0xFFFFFFFF" give the same bits.
TEST(Numbers, SignedWords) {
  const Case cases[] = {
      {"-1", true, 0xFFFFFFFFu},
      {"-8", true, 0xFFFFFFF8u},
      {"-0x10", true, 0xFFFFFFF0u},
      {"-2147483648", true, 0x80000000u},
      {"-0", true, 0},
      {"0xFFFFFFFF", true, 0xFFFFFFFFu},
      {"7", true, 7},
      {"-2147483649", false, 0},
      {"--1", false, 0},
      {"-", false, 0},
      {"- 1", false, 0},
      {"+5", false, 0},
  };
  for (const Case &c : cases) {
    uint32_t got = 12345;
    EXPECT_EQ(parse_signed_word(c.text, &got), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(got, c.ok ? c.value : 12345u) << '"' << c.text << '"';
  }
}

// Length and case matter besides value: "0x00001" has five digits and "0X9999" an upper-case X, so
// both are refused.
TEST(Numbers, EtherTypes) {
  const Case cases[] = {
      {"0x9999", true, 0x9999}, {"0x1", true, 1},      {"0xffff", true, 0xFFFF},
      {"0x0800", true, 0x800},  {"0x10000", false, 0}, {"0x00001", false, 0},
      {"0X9999", false, 0},     {"9999", false, 0},    {"0x", false, 0},
      {"0x99g9", false, 0},     {"", false, 0},        {"0x-1", false, 0},
  };
  for (const Case &c : cases) {
    uint16_t got = 12345;
    EXPECT_EQ(parse_ethertype(c.text, &got), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(got, c.ok ? c.value : 12345u) << '"' << c.text << '"';
  }
}

// Leading zeros do not count against the 64-bit range, unlike the digit limit for EtherTypes: a
// long run of zeros ending in 1 passes, while 1 followed by sixteen zeros does not.
TEST(Numbers, EventTimes) {
  const Case cases[] = {
      {"0", true, 0},
      {"010", true, 10},
      {"0x10", true, 16},
      {"0XaB", true, 0xAB},
      {"18446744073709551615", true, UINT64_MAX},
      {"0xFFFFFFFFFFFFFFFF", true, UINT64_MAX},
      {"0x0000000000000000001", true, 1},
      {"18446744073709551616", false, 0},
      {"0x10000000000000000", false, 0},
      {"", false, 0},
      {"0x", false, 0},
      {"-1", false, 0},
      {"+1", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"1e3", false, 0},
      {"0x1g", false, 0},
      {"0x-1", false, 0},
  };
  for (const Case &c : cases) {
    uint64_t got = 12345;
    EXPECT_EQ(parse_event_time(c.text, &got), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(got, c.ok ? c.value : 12345u) << '"' << c.text << '"';
  }
}

// A mask is the OR of one bit per queue: "0-3,6" is 0x0F | 0x40 = 0x4F, and "5,1,5" is 0x22, as
// order and repeats do not matter. "01" and "0-3-5" fail because only a comma may follow a
// finished item.
TEST(Numbers, QueueLists) {
  const Case cases[] = {
      {"0", true, 0x01},   {"7", true, 0x80},   {"0,3", true, 0x09},   {"0-3,6", true, 0x4F},
      {"0-7", true, 0xFF}, {"3-3", true, 0x08}, {"5,1,5", true, 0x22}, {"8", false, 0},
      {"", false, 0},      {"0,", false, 0},    {",0", false, 0},      {"0,,1", false, 0},
      {"3-1", false, 0},   {"0-", false, 0},    {"-3", false, 0},      {"0-8", false, 0},
      {"0 ,1", false, 0},  {"0-3-5", false, 0}, {"01", false, 0},      {"a", false, 0},
  };
  for (const Case &c : cases) {
    // "0," fails after queue 0 has been taken in; the marker shows that the partial mask 0x01 is
    // not stored.
    uint8_t got = 0x5A;
    EXPECT_EQ(parse_queue_list(c.text, &got), c.ok) << '"' << c.text << '"';
    EXPECT_EQ(got, c.ok ? c.value : 0x5Au) << '"' << c.text << '"';
  }
}

TEST(Numbers, ClockRates) {
  // quemon-plot takes exactly these texts too (its tests run the same kinds
  // of case), so a rate one tool takes is never refused by another.
  const struct {
    const char *text;
    bool ok;
    double value;
  } cases[] = {
      {"125e6", true, 125e6},   {"1.25E8", true, 1.25e8},   {".5", true, 0.5},
      {"1e-300", true, 1e-300}, {"125000000", true, 125e6}, {"1e+3", true, 1e3},
      {"0", false, 0},          {"0.0", false, 0},          {"5e-324", false, 0},  // not normal
      {"1e999", false, 0},      {"inf", false, 0},          {"nan", false, 0},
      {"0x10", false, 0},       {"-1", false, 0},           {"+1", false, 0},
      {" 1", false, 0},         {"1 ", false, 0},           {"", false, 0},
      {".", false, 0},          {"1e", false, 0},           {"e6", false, 0},
  };
  for (const auto &c : cases) {
    // An accepted rate is positive, so -7 cannot be mistaken for one.
    double v = -7;
    EXPECT_EQ(parse_clock_hz(c.text, &v), c.ok) << "'" << c.text << "'";
    EXPECT_EQ(v, c.ok ? c.value : -7) << "'" << c.text << "'";
  }
}

TEST(Numbers, ClockRateFromTheEnvironment) {
  const struct {
    const char *value;  // null: unset
    int result;
    double hz;
    const char *error;
  } cases[] = {
      {nullptr, 0, -7, ""},
      {"", 0, -7, ""},
      {"125e6", 1, 125e6, ""},
      {"0x10", -1, -7,
       "bad clock rate in QUEMON_CLOCK_HZ '0x10' (a positive number of Hz, e.g. 125e6)"},
  };
  for (const auto &c : cases) {
    if (c.value == nullptr) {
      unsetenv("QUEMON_CLOCK_HZ");
    } else {
      setenv("QUEMON_CLOCK_HZ", c.value, 1);
    }
    double hz = -7;
    std::string error;
    EXPECT_EQ(clock_hz_from_environment(&hz, &error), c.result) << (c.value ? c.value : "unset");
    EXPECT_EQ(hz, c.hz);
    EXPECT_EQ(error, c.error);
  }
  // Leaves the variable unset for tests that run later in this process.
  unsetenv("QUEMON_CLOCK_HZ");
}

TEST(Numbers, CountOptionNamesTheValueAndItsRange) {
  // Static, so that the lambda can use it without a capture; a capturing lambda would not convert
  // to the plain function pointer count_option takes.
  static std::string message;
  auto fail = [](const std::string &m) { message = m; };
  EXPECT_EQ(count_option("count", "42", 100, fail), 42u);
  EXPECT_EQ(message, "");
  // This fail returns, so count_option runs on to its end; only the message is checked.
  count_option("count", "101", 100, fail);
  EXPECT_EQ(message, "bad count '101' (0 to 100)");
}

}  // namespace
