// The queueing delays the view shows: every event goes through one
// first-in, first-out matcher for the whole run, and the delay of each
// packet removed goes into its queue's histogram for the open interval.
// Closing the interval reads p50 and p99 from those histograms and empties
// them, so each interval shows only the packets that left in it.
//
// It keeps the summary's rule for a run's leading events: when the run
// starts below 2^19 and then jumps by more than 2^19, those events were
// early (their times are 19 bits only), and the matching starts again at
// the jump, their packets counted as queued before.
//
// Its own thread feeds it batch after batch, under `mutex`; the drawing
// thread takes the interval's figures under the same lock.
#pragma once

#include <stdint.h>

#include <mutex>

#include "tools/quemon-slices/delay_histogram.hpp"
#include "tools/quemon-slices/delay_match.hpp"
#include "tools/quemon-top/event_batch.hpp"
#include "tools/quemon-top/live_counts.hpp"

struct DelayStage {
  std::mutex mutex;
  DelayMatcher matcher;
  DelayHistogram interval[kDelayQueues];
  bool leading = true;
  uint64_t lead_max = 0;
  uint64_t lead_events = 0;
};

/// An empty stage, the matcher for a whole run.
void delay_stage_init(DelayStage *s);

/// Feeds one batch of report lines (their counters after each event).
/// This and delay_stage_frames take the lock.
void delay_stage_lines(DelayStage *s, const EventBatch &b);

/// Feeds one batch of capture frames: each frame's snapshot, then its events.
void delay_stage_frames(DelayStage *s, const EventBatch &b);

/// The open interval's delays per queue, then empties the histograms.
/// Takes the lock.
void delay_stage_close(DelayStage *s, QueueDelays out[kViewQueues]);
