// The interval's delays from the run's own delay histograms, for a capture
// whose matching runs in stretches on several threads and is merged into
// the summary's histograms as it goes: no match passes through the view
// one by one, but the histograms only ever grow, so the delays of an
// interval are what was added to them since the last one closed. A copy
// of each queue's histogram taken at the close is the next interval's
// baseline.
//
// The difference's count and buckets are exact. Its lowest and highest
// delay are known only when the run's own lie in a bucket that was empty
// at the baseline; otherwise they are taken as their buckets' middles,
// which is what a quantile inside a bucket reads. Either way every
// quantile stays within the histogram's own error of the true value, and
// the first interval, whose baseline is empty, gives exactly what the
// run's histogram gives.
#pragma once

#include "tools/quemon-slices/delay_histogram.hpp"
#include "tools/quemon-slices/delay_match.hpp"
#include "tools/quemon-top/live_counts.hpp"

/// Each queue's histogram as it stood when the last interval closed.
struct DelayBaseline {
  DelayHistogram queues[kDelayQueues];
};

/// The delays added to `run` (one histogram per queue) since `base`: each
/// queue's count, p50 and p99 into out[q]. `base` then holds `run`. A
/// histogram that holds fewer delays than its baseline has started again:
/// all of it counts as new.
void delay_interval_close(DelayBaseline *base, const DelayHistogram run[kDelayQueues],
                          QueueDelays out[kViewQueues]);
