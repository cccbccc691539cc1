#include "tools/quemon-top/delay_interval.hpp"

#include <string.h>

#include <algorithm>

static_assert(kViewQueues == kDelayQueues, "one histogram per queue the view shows");

namespace {

// The lowest and highest delay bucket b of octave o holds (sub_bits bits).
uint64_t bucket_low(unsigned bits, unsigned o, uint64_t b) {
  if (o == 0) return b;
  return (uint64_t{1} << (o + bits - 1)) + (b << (o - 1));
}

uint64_t bucket_high(unsigned bits, unsigned o, uint64_t b) {
  if (o == 0) return b;
  return bucket_low(bits, o, b) + (uint64_t{1} << (o - 1)) - 1;
}

// A bucket of the difference at an end of it: where it is, and whether the
// baseline had nothing in it.
struct EndBucket {
  unsigned octave = 0;
  uint64_t bucket = 0;
  bool new_only = false;
};

// The interval's lowest (or highest) delay: the run's own when it lies in
// that bucket and the bucket held nothing before, so that it came in this
// interval; otherwise the bucket's middle, as a quantile inside it reads.
uint64_t end_delay(unsigned bits, const EndBucket &e, uint64_t run_extreme) {
  const uint64_t low = bucket_low(bits, e.octave, e.bucket);
  const uint64_t high = bucket_high(bits, e.octave, e.bucket);
  if (e.new_only && run_extreme >= low && run_extreme <= high) return run_extreme;
  return low + (high - low + 1) / 2;
}

// run - base into diff (empty, same sub_bits), and base made a copy of run.
void take_difference(DelayHistogram *base, const DelayHistogram &run, DelayHistogram *diff) {
  const unsigned bits = run.sub_bits;
  const size_t buckets = size_t{1} << bits;
  const bool from_empty = base->count == 0;
  bool any = false;
  EndBucket lowest, highest;
  for (unsigned o = 0; o < run.octaves.size(); ++o) {
    const uint64_t *now = run.octaves[o].get();
    if (now == nullptr) continue;
    const uint64_t *before = o < base->octaves.size() ? base->octaves[o].get() : nullptr;
    uint64_t *out = nullptr;
    for (size_t b = 0; b < buckets; ++b) {
      const uint64_t had = before != nullptr ? before[b] : 0;
      const uint64_t added = now[b] - had;
      if (added == 0) continue;
      if (out == nullptr) out = delay_histogram_block(diff, o);
      out[b] = added;
      const EndBucket here = {o, b, had == 0};
      if (!any) lowest = here;
      highest = here;
      any = true;
    }
    memcpy(delay_histogram_block(base, o), now, buckets * sizeof *now);
  }
  diff->count = run.count - base->count;
  diff->sum = run.sum - base->sum;
  if (any) {
    diff->min = from_empty ? run.min : std::max(run.min, end_delay(bits, lowest, run.min));
    diff->max = from_empty ? run.max : std::min(run.max, end_delay(bits, highest, run.max));
  }
  base->count = run.count;
  base->sum = run.sum;
  base->min = run.min;
  base->max = run.max;
}

}  // namespace

void delay_interval_close(DelayBaseline *base, const DelayHistogram run[kDelayQueues],
                          QueueDelays out[kViewQueues]) {
  for (int q = 0; q < kDelayQueues; ++q) {
    DelayHistogram &before = base->queues[q];
    const DelayHistogram &now = run[q];
    if (before.sub_bits != now.sub_bits || now.count < before.count || before.octaves.empty()) {
      delay_histogram_init(&before, now.sub_bits);
    }
    DelayHistogram diff;
    delay_histogram_init(&diff, now.sub_bits);
    take_difference(&before, now, &diff);
    out[q].matched = diff.count;
    out[q].p50 = delay_histogram_quantile(diff, 0.5);
    out[q].p99 = delay_histogram_quantile(diff, 0.99);
  }
}
