// A slice's packed delays must answer every rank exactly as a histogram of
// the same bucket width would (the picture's delay lines are drawn from
// them), through adds, merges of neighbouring slices, and counters that
// outgrow 32 bits.
#include "tools/quemon-slices/slice_delays.hpp"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "tools/quemon-slices/delay_histogram.hpp"
#include "tools/quemon-slices/slicer.hpp"

namespace {

struct Case {
  const char *name;
  std::vector<uint64_t> values;
};

std::vector<Case> cases() {
  std::mt19937_64 rng(77);
  std::vector<Case> out;
  auto make = [&](const char *name, size_t n, auto draw) {
    Case c{name, {}};
    for (size_t i = 0; i < n; ++i) c.values.push_back(draw());
    out.push_back(std::move(c));
  };
  std::uniform_int_distribution<uint64_t> small(0, 15);
  make("exact buckets only", 5000, [&] { return small(rng); });
  std::uniform_int_distribution<uint64_t> one(1 << 20, (1 << 21) - 1);
  make("one octave", 5000, [&] { return one(rng); });
  // Octaves added out of order: each new one lands between present ones.
  std::uniform_int_distribution<unsigned> bits(0, 63);
  make("every octave, shuffled", 20000, [&] { return rng() >> bits(rng); });
  make("top of the range", 300, [&] { return UINT64_MAX - small(rng); });
  make("one value", 1, [] { return uint64_t{123456789}; });
  return out;
}

DelayHistogram reference(const std::vector<uint64_t> &values) {
  DelayHistogram h;
  delay_histogram_init(&h, kSliceDelaySubBits);
  for (uint64_t v : values) delay_histogram_add(&h, v);
  return h;
}

void expect_same_ranks(const SliceDelays &s, const DelayHistogram &h, const char *name) {
  ASSERT_EQ(s.count, h.count) << name;
  EXPECT_EQ(s.min, h.min) << name;
  EXPECT_EQ(s.max, h.max) << name;
  const uint64_t step = h.count / 997 + 1;
  for (uint64_t k = 0; k <= h.count + 1; k += (k < 3 || k + 3 > h.count) ? 1 : step) {
    ASSERT_EQ(slice_delays_at_rank(s, k), delay_histogram_at_rank(h, k)) << name << " rank " << k;
  }
  for (double q : {0.5, 0.99}) {
    EXPECT_EQ(slice_delays_quantile(s, q), delay_histogram_quantile(h, q)) << name << " q " << q;
  }
}

TEST(SliceDelays, RanksMatchAHistogramOfTheSameBuckets) {
  for (const Case &c : cases()) {
    SliceDelays s;
    for (uint64_t v : c.values) slice_delays_add(&s, v);
    expect_same_ranks(s, reference(c.values), c.name);
  }
}

TEST(SliceDelays, MergedHalvesMatchTheWhole) {
  for (const Case &c : cases()) {
    // Odd values to one slice, even to the other, and into an empty one.
    SliceDelays a, b, empty;
    for (size_t i = 0; i < c.values.size(); ++i) slice_delays_add(i % 2 ? &a : &b, c.values[i]);
    slice_delays_take(&a, &b);
    EXPECT_EQ(b.count, 0u) << c.name;
    EXPECT_EQ(slice_delays_bytes(b), 0u) << c.name;
    slice_delays_take(&a, &empty);
    slice_delays_take(&empty, &a);
    expect_same_ranks(empty, reference(c.values), c.name);
  }
}

TEST(SliceDelays, EmptyGivesZero) {
  const SliceDelays s;
  EXPECT_EQ(slice_delays_quantile(s, 0.5), 0u);
  EXPECT_EQ(slice_delays_at_rank(s, 1), 0u);
}

TEST(SliceDelays, MemoryIsTheCountersOfThePresentOctaves) {
  SliceDelays s;
  for (uint64_t v : {1, 2, 3, 100, 101, 1000000}) slice_delays_add(&s, v);
  EXPECT_EQ(slice_delays_bytes(s), 3 * kSliceDelayBuckets * sizeof(uint32_t));
}

// A 32-bit counter one short of its limit, set up directly: four billion
// adds would take too long for a unit test.
SliceDelays full_counter(uint64_t value) {
  SliceDelays s;
  slice_delays_add(&s, value);
  s.narrow[value] = UINT32_MAX;
  s.count = UINT32_MAX;
  return s;
}

TEST(SliceDelays, ACounterPastThirtyTwoBitsIsKept) {
  SliceDelays s = full_counter(3);
  slice_delays_add(&s, 3);  // the 2^32-th 3: a 32-bit counter would wrap to 0
  slice_delays_add(&s, 9);
  ASSERT_EQ(s.count, (uint64_t{1} << 32) + 1);
  EXPECT_EQ(slice_delays_at_rank(s, uint64_t{1} << 31), 3u);
  EXPECT_EQ(slice_delays_at_rank(s, uint64_t{1} << 32), 3u);
  EXPECT_EQ(slice_delays_at_rank(s, (uint64_t{1} << 32) + 1), 9u);
  EXPECT_EQ(slice_delays_bytes(s), kSliceDelayBuckets * sizeof(uint64_t));
  slice_delays_add(&s, 3);  // and adds go on in 64 bits
  EXPECT_EQ(slice_delays_at_rank(s, (uint64_t{1} << 32) + 1), 3u);

  // Two full counters merged: the sum needs 33 bits.
  SliceDelays a = full_counter(5), b = full_counter(5);
  slice_delays_add(&b, 7);
  slice_delays_take(&a, &b);
  ASSERT_EQ(a.count, 2 * uint64_t{UINT32_MAX} + 1);
  EXPECT_EQ(slice_delays_at_rank(a, 2 * uint64_t{UINT32_MAX}), 5u);
  EXPECT_EQ(slice_delays_at_rank(a, 2 * uint64_t{UINT32_MAX} + 1), 7u);
}

// The slicer's widening merges slice pairs many times over; the delays
// of each final slice must be those a histogram of its removes gives.
TEST(SliceDelays, WideningSlicesKeepsEachSlicesDelays) {
  Slicer s;
  slicer_init(&s, 8, true);
  std::mt19937_64 rng(5);
  std::vector<std::pair<uint64_t, uint64_t>> removes;  // time, delay
  for (uint64_t t = 1000; t < 1000 + 5000 * 37; t += 37) {
    ReportEvent ev{};
    ev.type = 'R';
    ev.time = t;
    ev.queue = 2;
    slicer_add(&s, ev);
    const uint64_t delay = rng() >> (rng() % 64);
    slicer_add_delay(&s, 2, t, delay);
    removes.push_back({t, delay});
  }
  slicer_finish(&s);
  ASSERT_GT(s.shift, 10u);
  for (uint32_t k = 0; k < slicer_slices(s); ++k) {
    std::vector<uint64_t> in_slice;
    for (const auto &[t, d] : removes) {
      if (t >= slice_start(s, k) && t < slice_start(s, k + 1)) in_slice.push_back(d);
    }
    expect_same_ranks(s.delays[2][k], reference(in_slice), "slice");
  }
}

}  // namespace
