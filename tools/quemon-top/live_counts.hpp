// What the view counts while events arrive: per queue, the values after its
// latest event and what happened since the last redraw; for the whole run,
// the totals shown in the header. The input thread adds events; the drawing
// thread closes an interval, which hands over the interval's figures and
// starts the next one. Both do so under the same lock (InputShared).
#pragma once

#include <stdint.h>

#include "tools/quemon-slices/report_event.hpp"

constexpr int kViewQueues = 8;

/// One queue: its values now, and its events in the open interval.
struct QueueLive {
  bool seen = false;         ///< has had an event in the run
  uint32_t packets = 0;      ///< packet count after its latest event
  uint32_t size = 0;         ///< size counter after its latest event
  uint32_t packets_max = 0;  ///< highest packet count in the interval, carried-in value included
  uint64_t stores = 0, removes = 0, drops = 0;  ///< in the interval
};

/// The run's counters, interval and total.
struct LiveCounts {
  QueueLive queues[kViewQueues];
  // In the open interval.
  uint64_t events = 0;
  uint64_t frames = 0;  ///< capture frames read
  uint64_t lines = 0;   ///< input lines read (report lines or not)
  // Over the run.
  uint64_t total_events = 0;
  uint64_t total_drops = 0;
  uint64_t total_frames = 0;
  uint64_t total_lines = 0;
  uint64_t refused_lines = 0;  ///< lines that are neither report lines nor quemon's own
  uint64_t empty_frames = 0;   ///< frames that gave no event (another EtherType, cut short)
  bool any_time = false;
  uint64_t first_time = 0;   ///< the run's first event time
  uint64_t latest_time = 0;  ///< its latest event time
};

/// One queue's delays in an interval, in clock counts: of the packets
/// removed in it whose store was seen.
struct QueueDelays {
  uint64_t matched = 0;
  uint64_t p50 = 0, p99 = 0;
};

/// One interval as the view shows it: each queue's figures and the
/// run-wide counters at the interval's end.
struct IntervalFigures {
  QueueLive queues[kViewQueues];
  QueueDelays delays[kViewQueues];  ///< filled in by the delay stage, not here
  uint64_t events = 0, frames = 0, lines = 0;
  uint64_t total_events = 0, total_drops = 0, total_frames = 0, total_lines = 0;
  uint64_t refused_lines = 0, empty_frames = 0;
  bool any_time = false;
  uint64_t first_time = 0, latest_time = 0;
};

/// Counts one event.
inline void live_take(LiveCounts *c, const ReportEvent &ev) {
  QueueLive &q = c->queues[ev.queue & 7];
  q.seen = true;
  q.packets = ev.packets;
  q.size = ev.size;
  if (ev.packets > q.packets_max) q.packets_max = ev.packets;
  if (ev.type == 'S') {
    ++q.stores;
  } else if (ev.type == 'R') {
    ++q.removes;
  } else {
    ++q.drops;
    ++c->total_drops;
  }
  ++c->events;
  ++c->total_events;
  if (!c->any_time) {
    c->any_time = true;
    c->first_time = ev.time;
  }
  c->latest_time = ev.time;
}

/// One stretch of a capture's events, tallied by a worker with the least
/// work an event (no branch on its type, no counter that every event
/// updates), and turned into LiveCounts once the stretch is done.
struct LiveTally {
  uint64_t by_type[kViewQueues][3] = {};  ///< stores, removes, drops
  uint32_t packets[kViewQueues] = {};
  uint32_t size[kViewQueues] = {};
  uint32_t packets_max[kViewQueues] = {};
  bool any_time = false;
  uint64_t first_time = 0, latest_time = 0;
};

/// Tallies one event, as live_take counts it.
inline void live_tally(LiveTally *t, const ReportEvent &ev) {
  const unsigned q = ev.queue & 7;
  // Any letter but S and R counts as a drop, as in live_take.
  const unsigned k = ev.type == 'S' ? 0 : ev.type == 'R' ? 1 : 2;
  ++t->by_type[q][k];
  t->packets[q] = ev.packets;
  t->size[q] = ev.size;
  t->packets_max[q] = ev.packets > t->packets_max[q] ? ev.packets : t->packets_max[q];
  if (!t->any_time) [[unlikely]] {
    t->any_time = true;
    t->first_time = ev.time;
  }
  t->latest_time = ev.time;
}

/// The counts live_take would have made of the tallied events, from empty
/// counts.
LiveCounts live_counts_of(const LiveTally &t);

/// Adds `from`, the counts of the input that follows what `into` has
/// counted (a later stretch of a capture, counted from empty counts), as if
/// `into` had taken its events itself: each queue's values after its latest
/// event and the run's latest time come from `from` where it saw any.
void live_merge(LiveCounts *into, const LiveCounts &from);

/// Ends the open interval: returns its figures, and starts the next one
/// with every queue's maximum at its present packet count.
IntervalFigures live_close_interval(LiveCounts *c);
