// The interval's delays taken as the difference between the run's delay
// histograms now and at the last close: per interval, the count and the
// p50 and p99 of the delays added in it, within the histogram's error of
// the true nearest-rank values.
#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/quemon-top/delay_interval.hpp"

namespace {

uint64_t nearest_rank(std::vector<uint64_t> values, double q) {
  std::sort(values.begin(), values.end());
  const size_t k = std::max<size_t>(1, static_cast<size_t>(ceil(q * values.size())));
  return values[k - 1];
}

// The histograms' promise: a quantile within 2^-(b+1) of the true value.
void expect_close(uint64_t got, uint64_t exact, const std::string &what) {
  const double bound = static_cast<double>(exact) / (1 << (kDelaySubBits + 1));
  EXPECT_LE(fabs(static_cast<double>(got) - static_cast<double>(exact)), bound)
      << what << ": " << got << " against " << exact;
}

std::vector<uint64_t> spread(uint64_t low, uint64_t step, size_t n) {
  std::vector<uint64_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(low + step * (i * 7919 % n));
  return v;
}

TEST(DelayInterval, EachCloseShowsOnlyTheDelaysAddedSinceTheLast) {
  // Per interval, queue 3's delays: below 2^10 (one bucket a value), over
  // several octaves, none at all, a single one, and far above the rest.
  const std::vector<std::vector<uint64_t>> intervals = {
      spread(5, 3, 200), spread(2000, 977, 1000),     {},
      {123456},          spread(1u << 30, 4099, 300), spread(700, 1, 50)};
  DelayHistogram run[kDelayQueues];
  for (DelayHistogram &h : run) delay_histogram_init(&h);
  DelayBaseline base;
  for (size_t k = 0; k < intervals.size(); ++k) {
    const std::vector<uint64_t> &added = intervals[k];
    for (uint64_t d : added) delay_histogram_add(&run[3], d);
    // Queue 5 has delays in the first interval only.
    if (k == 0) delay_histogram_add(&run[5], 999);
    QueueDelays out[kViewQueues];
    delay_interval_close(&base, run, out);
    const std::string what = "interval " + std::to_string(k);
    ASSERT_EQ(out[3].matched, added.size()) << what;
    EXPECT_EQ(out[5].matched, k == 0 ? 1u : 0u) << what;
    EXPECT_EQ(out[0].matched, 0u) << what;
    if (added.empty()) {
      EXPECT_EQ(out[3].p50, 0u) << what;
      continue;
    }
    expect_close(out[3].p50, nearest_rank(added, 0.5), what + " p50");
    expect_close(out[3].p99, nearest_rank(added, 0.99), what + " p99");
  }
}

TEST(DelayInterval, TheFirstCloseIsWhatTheRunsHistogramGives) {
  // Exactly, the extremes included: what the summary prints for a run
  // read within one interval.
  DelayHistogram run[kDelayQueues];
  for (DelayHistogram &h : run) delay_histogram_init(&h);
  for (uint64_t d : spread(100003, 131, 997)) delay_histogram_add(&run[1], d);
  delay_histogram_add(&run[6], 77777777);
  DelayBaseline base;
  QueueDelays out[kViewQueues];
  delay_interval_close(&base, run, out);
  for (int q : {1, 6}) {
    EXPECT_EQ(out[q].matched, run[q].count) << q;
    EXPECT_EQ(out[q].p50, delay_histogram_quantile(run[q], 0.5)) << q;
    EXPECT_EQ(out[q].p99, delay_histogram_quantile(run[q], 0.99)) << q;
  }
  EXPECT_EQ(out[6].p50, 77777777u);
}

TEST(DelayInterval, AHistogramStartedAgainCountsAsNew) {
  DelayHistogram run[kDelayQueues];
  for (DelayHistogram &h : run) delay_histogram_init(&h);
  for (uint64_t d : spread(50, 1, 100)) delay_histogram_add(&run[2], d);
  DelayBaseline base;
  QueueDelays out[kViewQueues];
  delay_interval_close(&base, run, out);
  // Emptied and given fewer delays than before: all of them are this
  // interval's, not a negative difference.
  delay_histogram_clear(&run[2]);
  for (uint64_t d : {400, 500, 600}) delay_histogram_add(&run[2], d);
  delay_interval_close(&base, run, out);
  EXPECT_EQ(out[2].matched, 3u);
  EXPECT_EQ(out[2].p50, 500u);
  EXPECT_EQ(out[2].p99, 600u);
}

}  // namespace
