// The queueing delays the view shows per interval. The summary's delay
// road (quemon-slices') pairs every store with its remove, first in, first
// out, over the whole run; a pipeline of its own that selects no event
// for slices feeds it, beside the summary's pipeline, and hands it over at
// the end. Each delay it finds also goes, without a call, into the
// queue's histogram for the open interval here (the matcher's
// `histograms`). Closing the interval reads p50 and p99 from those
// histograms and empties them, so each interval shows only the packets
// that left in it, and the view and the summary never disagree on a
// pairing.
//
// One thing is the view's own: while a run's leading events have times
// below 2^19, the road holds their matches back until it knows whether
// they were early (a jump of more than 2^19 follows) and then drops them;
// the interval's histograms have already had them, so at such a jump they
// are emptied here too.
//
// All of it runs where that pipeline runs, under one lock.
#pragma once

#include <stdint.h>

#include "tools/quemon-slices/delay_histogram.hpp"
#include "tools/quemon-slices/delay_match.hpp"
#include "tools/quemon-slices/run_pipeline.hpp"
#include "tools/quemon-top/event_batch.hpp"
#include "tools/quemon-top/live_counts.hpp"

struct IntervalDelays {
  DelayHistogram interval[kDelayQueues];
  bool leading = true;
  uint64_t lead_max = 0;
  uint64_t lead_events = 0;
};

/// Empty histograms, handed to the delay matcher of `p` (p->delays must
/// be set up).
void interval_delays_init(IntervalDelays *d, Pipeline *p);

/// Feeds one batch to the pipeline: for a capture, each frame's snapshot
/// before the frame's events, as quemon-slices feeds its matcher.
void interval_delays_take(IntervalDelays *d, Pipeline *p, const EventBatch &b);

/// The open interval's delays per queue, then empties the histograms.
void interval_delays_close(IntervalDelays *d, Pipeline *p, QueueDelays out[kViewQueues]);
