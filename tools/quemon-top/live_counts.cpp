#include "tools/quemon-top/live_counts.hpp"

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
  c->events = c->frames = c->lines = 0;
  return f;
}
