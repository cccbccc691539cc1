// simfeed-run's option parsers and models.
#include "models.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Checks the option parsers against tables of good and bad text, and the models by drawing from
// them. The parser tests also look at what a refusal leaves behind: an error that quotes the
// input, or an output left alone. The drawing test calls models_use anew for each setup, since the
// models and generators are process-wide and would otherwise carry over. Its seeds are fixed, so a
// run repeats the same draws.
TEST(Models, ParsesGapModels) {
  struct Case {
    const char *text;
    bool ok;
    GapKind kind;
    uint64_t a, b;
  } cases[] = {
      {"const:1000", true, GapKind::kConstant, 1000, 0},
      {"const:0", true, GapKind::kConstant, 0, 0},
      {"const:1ms", true, GapKind::kConstant, 1000000, 0},
      {"const:2s", true, GapKind::kConstant, 2000000000, 0},
      {"uniform:10us:20us", true, GapKind::kUniform, 10000, 20000},
      {"uniform:5:5", true, GapKind::kUniform, 5, 5},
      {"exp:250us", true, GapKind::kExponential, 250000, 0},
      {"uniform:20:10", false, {}, 0, 0},
      {"uniform:10", false, {}, 0, 0},
      {"const:", false, {}, 0, 0},
      {"const:1:2", false, {}, 0, 0},
      {"const:-1", false, {}, 0, 0},
      {"const:1h", false, {}, 0, 0},
      {"const:18446744073709551616", false, {}, 0, 0},
      {"const:18446744073709552s", false, {}, 0, 0},
      {"exp:1:2", false, {}, 0, 0},
      {"gauss:5", false, {}, 0, 0},
      {"1000", false, {}, 0, 0},
  };
  // Refused rows leave kind, a and b as fillers that are not compared. The two long numbers probe
  // overflow: 2^64 is one past the largest count, and the one in seconds fits 64 bits until it is
  // multiplied by 1000000000.
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    GapModel m;
    std::string err;
    ASSERT_EQ(parse_gap_model(c.text, &m, &err), c.ok);
    if (!c.ok) {
      EXPECT_NE(err.find(c.text), std::string::npos) << err;
      continue;
    }
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.a, c.a);
    if (c.kind == GapKind::kUniform) {
      EXPECT_EQ(m.b, c.b);
    }
  }
}

TEST(Models, ParsesLengthModelsAddressesAndMacs) {
  struct LenCase {
    const char *text;
    bool ok;
    bool uniform;
    uint32_t a, b;
  } lens[] = {
      {"64", true, false, 64, 0},
      {"const:1472", true, false, 1472, 0},
      {"uniform:0:65507", true, true, 0, 65507},
      {"const:65508", false, false, 0, 0},
      {"uniform:100:99", false, false, 0, 0},
      {"uniform:1", false, false, 0, 0},
      {"", false, false, 0, 0},
  };
  for (const auto &c : lens) {
    SCOPED_TRACE(c.text);
    LenModel m;
    std::string err;
    ASSERT_EQ(parse_len_model(c.text, &m, &err), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(m.uniform, c.uniform);
    EXPECT_EQ(m.a, c.a);
    EXPECT_EQ(m.b, c.b);
  }

  uint32_t ip = 0;
  EXPECT_TRUE(parse_ipv4("10.0.0.1", &ip));
  // Host order puts the first octet on top: 10 is 0x0A, giving 0x0A000001 whatever the machine's
  // byte order.
  EXPECT_EQ(ip, 0x0A000001u);
  EXPECT_TRUE(parse_ipv4("255.255.255.255", &ip));
  EXPECT_EQ(ip, 0xFFFFFFFFu);
  EXPECT_FALSE(parse_ipv4("10.0.0", &ip));
  EXPECT_FALSE(parse_ipv4("10.0.0.256", &ip));

  uint8_t mac[6] = {};
  EXPECT_TRUE(parse_mac("02:00:0a:FF:00:01", mac));
  const uint8_t want[6] = {0x02, 0x00, 0x0A, 0xFF, 0x00, 0x01};
  EXPECT_EQ(memcmp(mac, want, 6), 0);
  // The last two strings have the right length and separators, but start with a blank or a plus
  // sign, which a general number parser such as strtol would let through.
  for (const char *bad : {"02:00:00:00:00", "02:00:00:00:00:0g", "02-00-00-00-00-01",
                          "02:00:00:00:00:001", " 2:00:00:00:00:01", "+2:00:00:00:00:01"}) {
    SCOPED_TRACE(bad);
    // Ones rather than zeros, so that a parser storing bytes as it goes would show up as a 2 in
    // m[0].
    uint8_t m[6] = {1, 1, 1, 1, 1, 1};
    EXPECT_FALSE(parse_mac(bad, m));
    EXPECT_EQ(m[0], 1);
  }
}

TEST(Models, DrawsWithinBoundsAroundTheMeanAndRepeatsWithTheSeed) {
  const int draws = 20000;
  GapModel gap{GapKind::kUniform, 1000, 3000};
  LenModel len{true, 64, 1472};
  models_use(gap, len, 7);
  std::vector<uint64_t> first;
  uint64_t lo = UINT64_MAX, hi = 0;
  uint32_t llo = UINT32_MAX, lhi = 0;
  for (int i = 0; i < draws; ++i) {
    uint64_t g = model_gap();
    uint32_t l = model_len();
    first.push_back(g);
    lo = std::min(lo, g);
    hi = std::max(hi, g);
    llo = std::min(llo, l);
    lhi = std::max(lhi, l);
  }
  EXPECT_GE(lo, 1000u);
  EXPECT_LE(hi, 3000u);
  // 20000 draws over 2001 values hit each about ten times, so missing all of the ten lowest is
  // practically impossible.
  EXPECT_LT(lo, 1010u);  // both ends are reached, near enough
  EXPECT_GT(hi, 2990u);
  EXPECT_GE(llo, 64u);
  EXPECT_LE(lhi, 1472u);

  models_use(gap, len, 7);
  // The first pass drew lengths between the gaps and this one does not; the gaps still match
  // because each model has its own generator.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(model_gap(), first[size_t(i)]) << "draw " << i;

  models_use(GapModel{GapKind::kExponential, 250000, 0}, LenModel{false, 99, 0}, 3);
  double sum = 0;
  for (int i = 0; i < draws; ++i) {
    sum += double(model_gap());
    ASSERT_EQ(model_len(), 99u);
  }
  // The mean of 20000 exponential draws has a standard error near 1770 ns, so the 12500 ns allowed
  // is about seven of them.
  EXPECT_NEAR(sum / draws, 250000.0, 250000.0 * 0.05);
  models_use(GapModel{GapKind::kConstant, 42, 0}, LenModel{}, 1);
  EXPECT_EQ(model_gap(), 42u);
}

}  // namespace
