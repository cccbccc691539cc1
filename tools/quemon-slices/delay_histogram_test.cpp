// The histogram's percentiles against the exact nearest-rank percentiles
// of the same delays, over distributions whose shapes stress different
// parts of it: the exact low buckets, wide octaves, a heavy tail, one
// repeated value, and values at the top of the 64-bit range.
#include "tools/quemon-slices/delay_histogram.hpp"

#include <gtest/gtest.h>

#include <math.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

// Checks the delay histogram by filling it with known values and comparing what it reports with an
// independent answer: the sorted values themselves, a second histogram filled another way, or
// results worked out by hand. Three of the tests loop over the same list of named value sets,
// which is built anew from a fixed seed at each call, so they work on equal data. Those three fill
// histograms singly, in batches or through merges; the rest use a few handwritten values for
// ranks, clearing and memory.
struct Dataset {
  const char *name;
  std::vector<uint64_t> values;
};

// The random sets draw from one generator in turn, so adding, moving or resizing one changes the
// values of the random sets after it.
std::vector<Dataset> datasets() {
  std::mt19937_64 rng(20240607);
  std::vector<Dataset> sets;
  const size_t n = 200001;
  auto make = [&](const char *name, auto draw, size_t count) {
    Dataset d{name, {}};
    for (size_t i = 0; i < count; ++i) d.values.push_back(draw());
    sets.push_back(std::move(d));
  };
  std::uniform_int_distribution<uint64_t> uniform(0, 10000000);
  make(
      "uniform 0..10^7", [&] { return uniform(rng); }, n);
  std::exponential_distribution<double> expo(1.0 / 5000);
  make(
      "exponential, mean 5000", [&] { return static_cast<uint64_t>(expo(rng)); }, n);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  make(
      "Pareto, alpha 1.1",
      [&] {
        // Inverts the Pareto distribution function: a draw of 0 gives the minimum, 100, and draws
        // near 1 give the long tail.
        const double v = 100.0 / pow(1.0 - unit(rng), 1.0 / 1.1);
        // Converting a double too large for uint64_t is undefined, so the tail is cut before the
        // cast.
        return v > 4e18 ? uint64_t{4000000000000000000} : static_cast<uint64_t>(v);
      },
      n);
  // With b = 10 this value lies in a bucket 2^16 wide, yet every quantile comes out exact, because
  // the bucket's middle is held between a minimum and a maximum that are equal.
  make(
      "all equal", [] { return uint64_t{123456789}; }, 1000);
  make(
      "one value", [] { return uint64_t{987654321987}; }, 1);
  make(
      "all zero", [] { return uint64_t{0}; }, 777);
  // With b = 10 a bucket here is 2^51 wide, so all draws share one and only the minimum and
  // maximum narrow the answer. The 5001 values also add up to more than 64 bits hold.
  std::uniform_int_distribution<uint64_t> near_top(uint64_t{1} << 61,
                                                   (uint64_t{1} << 61) + 1000000);
  make(
      "around 2^61", [&] { return near_top(rng); }, 5001);
  make(
      "every width up to 2^64-1",
      [&] {
        // Picks a bit width from 0 to 64 first, so that small and huge values are about equally
        // common. Width 0 is handled apart because a shift by 64 is undefined.
        const unsigned bits = static_cast<unsigned>(rng() % 65);
        return bits == 0 ? 0 : rng() >> (64 - bits);
      },
      n);
  std::uniform_int_distribution<uint64_t> small(0, 1023);
  make(
      "below 2^10: exact", [&] { return small(rng); }, 50000);
  return sets;
}

// The nearest rank of q = ppm / 10^6 among n values, by integers alone.
uint64_t rank_of(uint64_t ppm, uint64_t n) {
  // Adding 999999 before the division rounds up: 333333 ppm of 1000 values is 333.333, hence rank
  // 334. The product is taken in 128 bits so that it cannot overflow.
  uint64_t k = static_cast<uint64_t>((static_cast<unsigned __int128>(ppm) * n + 999999) / 1000000);
  // 0 ppm would give rank 0 and is raised to 1. n must be at least 1, or the clamp's bounds would
  // cross.
  return std::clamp<uint64_t>(k, 1, n);
}

// Quantiles in parts per million: the summary's, the ends, and odd ones.
const std::vector<uint64_t> kQuantilesPpm = {0,      1,      10000,  250000, 500000,  900000,
                                             990000, 999000, 999900, 999999, 1000000, 333333};

TEST(DelayHistogram, PercentilesWithinTheStatedErrorOfTheExactOnes) {
  // The coarser width has a bound of 2^-7, about 0.78 %, so the 0.1 % check further down applies
  // to the default width alone.
  for (unsigned sub_bits : {kDelaySubBits, 6u}) {
    // Half a bucket's width over the lowest value of its octave.
    const double bound = ldexp(1.0, -static_cast<int>(sub_bits) - 1);
    for (const Dataset &d : datasets()) {
      DelayHistogram h;
      delay_histogram_init(&h, sub_bits);
      unsigned __int128 sum = 0;
      for (uint64_t v : d.values) {
        delay_histogram_add(&h, v);
        sum += v;
      }
      std::vector<uint64_t> sorted = d.values;
      std::sort(sorted.begin(), sorted.end());
      const uint64_t n = sorted.size();
      ASSERT_EQ(h.count, n) << d.name;
      EXPECT_TRUE(h.sum == sum) << d.name;
      EXPECT_EQ(h.min, sorted.front()) << d.name;
      EXPECT_EQ(h.max, sorted.back()) << d.name;
      for (uint64_t ppm : kQuantilesPpm) {
        // Ranks count from 1, the sorted vector from 0.
        const uint64_t exact = sorted[rank_of(ppm, n) - 1];
        const uint64_t got = delay_histogram_quantile(h, static_cast<double>(ppm) / 1e6);
        // Both sides become doubles before the subtraction, since an unsigned difference would
        // wrap when the result is too low. Near 2^61 doubles are 512 apart, far below the 2^50
        // allowed there for b = 10.
        const double error = fabs(static_cast<double>(got) - static_cast<double>(exact));
        const std::string where = std::string(d.name) + ", q " + std::to_string(ppm) + " ppm, b " +
                                  std::to_string(sub_bits) + ": exact " + std::to_string(exact) +
                                  ", got " + std::to_string(got);
        // For an exact value of 0 the bound is 0 too, so the result must match.
        EXPECT_LE(error, bound * static_cast<double>(exact)) << where;
        if (sub_bits == kDelaySubBits) {
          EXPECT_LE(error, 0.001 * static_cast<double>(exact)) << where;
        }
        if (exact < (uint64_t{1} << sub_bits)) {
          EXPECT_EQ(got, exact) << where;
        }
      }
    }
  }
}

TEST(DelayHistogram, RankIsTheNearestRank) {
  struct Case {
    double q;
    uint64_t count, rank;
  };
  // Quantiles outside 0 to 1 are held to the first or last rank, and a count of 0 gives rank 0.
  // The UINT64_MAX case expects 2^63, half of 2^64 - 1 rounded up, which arithmetic in doubles or
  // in 64 bits could miss.
  const std::vector<Case> cases = {
      {0.999, 1000, 999},  // not 1000: 0.999 * 1000 is a hair above 999 in doubles
      {0.99, 100, 99},    {0.9, 10, 9}, {0.5, 1, 1},         {0.5, 2, 1},
      {0.5, 3, 2},        {0.0, 5, 1},  {1.0, 5, 5},         {0.5, 0, 0},
      {1.5, 7, 7},        {-1.0, 7, 1}, {0.999, 1001, 1000}, {0.5, UINT64_MAX, uint64_t{1} << 63},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(delay_rank(c.q, c.count), c.rank) << "q " << c.q << ", count " << c.count;
  }
}

TEST(DelayHistogram, MergedPartsAreTheWhole) {
  std::mt19937_64 rng(5);
  for (const Dataset &d : datasets()) {
    DelayHistogram whole, parts[3], merged;
    delay_histogram_init(&whole);
    for (DelayHistogram &p : parts) delay_histogram_init(&p);
    delay_histogram_init(&merged);
    std::vector<uint64_t> part_values[3];
    for (uint64_t v : d.values) {
      delay_histogram_add(&whole, v);
      // Parts are chosen at random and may stay empty: the set of one value leaves two of them so,
      // and merging those must not disturb the minimum or maximum.
      const size_t k = rng() % 3;
      delay_histogram_add(&parts[k], v);
      part_values[k].push_back(v);
    }
    for (const DelayHistogram &p : parts) ASSERT_TRUE(delay_histogram_merge(&merged, p));
    // One histogram filled with each part in turn and taken from, as a
    // stretch's is: what it kept of a part must not reach the next.
    DelayHistogram reused, taken;
    for (const std::vector<uint64_t> &values : part_values) {
      for (uint64_t v : values) delay_histogram_add(&reused, v);
      ASSERT_TRUE(delay_histogram_take(&taken, &reused));
      EXPECT_EQ(reused.count, 0u) << d.name;
      EXPECT_EQ(delay_histogram_quantile(reused, 0.5), 0u) << d.name;
    }
    for (const DelayHistogram *h : {&merged, &taken}) {
      EXPECT_EQ(h->count, whole.count) << d.name;
      EXPECT_TRUE(h->sum == whole.sum) << d.name;
      EXPECT_EQ(h->min, whole.min) << d.name;
      EXPECT_EQ(h->max, whole.max) << d.name;
      // Steps through at most about 97 ranks spread over the set, or all of them when it is small.
      for (uint64_t k = 1; k <= whole.count; k += 1 + whole.count / 97) {
        // Equality is asked for, not closeness: equal bucket counts and equal extremes give the
        // same answer at each rank.
        EXPECT_EQ(delay_histogram_at_rank(*h, k), delay_histogram_at_rank(whole, k))
            << d.name << ", rank " << k;
      }
    }
  }
  DelayHistogram fine, coarse;
  delay_histogram_init(&fine, 10);
  delay_histogram_init(&coarse, 6);
  // The coarse histogram needs a value, or a wrongly accepted merge would leave the other's count
  // at 0 all the same.
  delay_histogram_add(&coarse, 5);
  EXPECT_FALSE(delay_histogram_merge(&fine, coarse));
  EXPECT_EQ(fine.count, 0u);
}

// The batch road against one value at a time: every bucket, every total,
// on a histogram made ready by init, on one only default-constructed (set
// up by its first batch) and on one of another width.
TEST(DelayHistogram, BatchesAddWhatSingleValuesAdd) {
  struct Start {
    const char *name;
    int sub_bits;  // -1: default-constructed
  };
  const Start starts[] = {{"ready", kDelaySubBits}, {"default", -1}, {"6 bits", 6}};
  std::mt19937_64 rng(11);
  for (const Dataset &d : datasets()) {
    for (const Start &st : starts) {
      DelayHistogram one, many;
      if (st.sub_bits >= 0) {
        delay_histogram_init(&one, static_cast<unsigned>(st.sub_bits));
        delay_histogram_init(&many, static_cast<unsigned>(st.sub_bits));
      }
      for (uint64_t v : d.values) delay_histogram_add(&one, v);
      for (size_t at = 0; at < d.values.size();) {
        // A batch holds 0 to 299 values, cut to what is left. An empty one leaves the position
        // where it was and must change nothing, even when it is the first.
        const uint32_t n =
            static_cast<uint32_t>(std::min<size_t>(rng() % 300, d.values.size() - at));
        delay_histogram_add_many(&many, d.values.data() + at, n);
        at += n;
      }
      const std::string at = std::string(d.name) + ", " + st.name;
      EXPECT_EQ(many.count, one.count) << at;
      EXPECT_TRUE(many.sum == one.sum) << at;
      EXPECT_EQ(many.min, one.min) << at;
      EXPECT_EQ(many.max, one.max) << at;
      ASSERT_EQ(many.octaves.size(), one.octaves.size()) << at;
      const size_t width = size_t{1} << one.sub_bits;
      for (size_t o = 0; o < one.octaves.size(); ++o) {
        // Blocks must exist in the same octaves on both sides; stopping at a difference keeps the
        // comparison below from reading through a null pointer.
        ASSERT_EQ(many.octaves[o] == nullptr, one.octaves[o] == nullptr) << at << ", octave " << o;
        if (one.octaves[o] == nullptr) continue;
        EXPECT_TRUE(
            std::equal(one.octaves[o].get(), one.octaves[o].get() + width, many.octaves[o].get()))
            << at << ", octave " << o;
      }
    }
  }
}

TEST(DelayHistogram, EmptyAndClearedGiveNothing) {
  DelayHistogram h;
  delay_histogram_init(&h);
  EXPECT_EQ(delay_histogram_quantile(h, 0.5), 0u);
  for (uint64_t v : {uint64_t{7}, uint64_t{1} << 40}) delay_histogram_add(&h, v);
  // The bucket's middle is 2^40 + 2^29, brought down to the maximum seen.
  EXPECT_EQ(delay_histogram_quantile(h, 1.0), uint64_t{1} << 40);
  delay_histogram_clear(&h);
  EXPECT_EQ(h.count, 0u);
  EXPECT_EQ(delay_histogram_quantile(h, 0.99), 0u);
  // Adding right after the clear, with no new init, must work. The minimum has to be back at
  // UINT64_MAX by then, as a leftover 0 would stay below 3.
  delay_histogram_add(&h, 3);
  EXPECT_EQ(delay_histogram_quantile(h, 0.99), 3u);
  EXPECT_EQ(h.min, 3u);
}

TEST(DelayHistogram, HoldsOnlyTheOctavesItsDelaysUse) {
  DelayHistogram h;
  delay_histogram_init(&h, 6);
  // Delays between 2^20 and 2^23: three octaves of 64 counters.
  for (uint64_t v = uint64_t{1} << 20; v < uint64_t{1} << 23; v += 997) delay_histogram_add(&h, v);
  // Taking off what an empty histogram of the same width reports leaves just the counter blocks: 3
  // * 64 * 8 = 1536 bytes.
  const size_t empty_bytes = [] {
    DelayHistogram e;
    delay_histogram_init(&e, 6);
    return delay_histogram_bytes(e);
  }();
  EXPECT_EQ(delay_histogram_bytes(h) - empty_bytes, 3u * 64 * sizeof(uint64_t));
}

}  // namespace
