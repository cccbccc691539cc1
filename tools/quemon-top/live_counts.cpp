/*
 * Builds, joins and cuts the view's counters. A stretch's tally becomes a LiveCounts, parts are
 * merged into the running counts in input order, and closing an interval copies the figures out
 * and resets what belongs to that interval alone. Nothing here locks, so callers sharing the
 * counts between threads must hold the lock around each call.
 */
#include "tools/quemon-top/live_counts.hpp"

LiveCounts live_counts_of(const LiveTally &t) {
  LiveCounts c;
  for (int q = 0; q < kViewQueues; ++q) {
    QueueLive &out = c.queues[q];
    out.stores = t.by_type[q][0];
    out.removes = t.by_type[q][1];
    out.drops = t.by_type[q][2];
    const uint64_t events = out.stores + out.removes + out.drops;
    // An eventless queue stays unseen, so that live_merge keeps its earlier level instead of
    // overwriting it with zeros.
    if (events == 0) continue;
    out.seen = true;
    out.packets = t.packets[q];
    out.size = t.size[q];
    out.packets_max = t.packets_max[q];
    c.events += events;
    c.total_drops += out.drops;
  }
  // The tally began empty, so both totals are equal; it holds no frames or lines, which stay 0
  // here.
  c.total_events = c.events;
  c.any_time = t.any_time;
  c.first_time = t.first_time;
  c.latest_time = t.latest_time;
  return c;
}

void live_merge(LiveCounts *into, const LiveCounts &from) {
  for (int q = 0; q < kViewQueues; ++q) {
    QueueLive &a = into->queues[q];
    const QueueLive &b = from.queues[q];
    if (!b.seen) continue;
    a.seen = true;
    // Levels are replaced, not added: packets 5 and maximum 7 in `a`, merged with 3 and 6, give 3
    // and 7.
    a.packets = b.packets;
    a.size = b.size;
    // The later part's maximum starts from nothing: the level carried into
    // the interval is in `a` already.
    if (b.packets_max > a.packets_max) a.packets_max = b.packets_max;
    a.stores += b.stores;
    a.removes += b.removes;
    a.drops += b.drops;
  }
  into->events += from.events;
  into->frames += from.frames;
  into->lines += from.lines;
  into->total_events += from.total_events;
  into->total_drops += from.total_drops;
  into->total_frames += from.total_frames;
  into->total_lines += from.total_lines;
  into->refused_lines += from.refused_lines;
  into->empty_frames += from.empty_frames;
  // A part without events must not bring in its zero times.
  if (from.any_time) {
    if (!into->any_time) {
      into->any_time = true;
      into->first_time = from.first_time;
    }
    into->latest_time = from.latest_time;
  }
}

IntervalFigures live_close_interval(LiveCounts *c) {
  IntervalFigures f;
  for (int q = 0; q < kViewQueues; ++q) {
    f.queues[q] = c->queues[q];
    QueueLive &next = c->queues[q];
    // A queue that sits still keeps its level: the next interval's
    // maximum starts from the value it carries in.
    next.packets_max = next.packets;
    next.stores = next.removes = next.drops = 0;
  }
  f.events = c->events;
  f.frames = c->frames;
  f.lines = c->lines;
  f.total_events = c->total_events;
  f.total_drops = c->total_drops;
  f.total_frames = c->total_frames;
  f.total_lines = c->total_lines;
  f.refused_lines = c->refused_lines;
  f.empty_frames = c->empty_frames;
  f.any_time = c->any_time;
  f.first_time = c->first_time;
  f.latest_time = c->latest_time;
  // Run totals, refused lines, empty frames and times carry on.
  c->events = c->frames = c->lines = 0;
  return f;
}
