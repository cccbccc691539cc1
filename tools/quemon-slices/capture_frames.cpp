#include "tools/quemon-slices/capture_frames.hpp"

#include "monitor/event_walk.hpp"
#include "tools/quemon-slices/frame_snapshot.hpp"

namespace {

// Each event's fields straight from the walk into the pipeline.
struct TakeEvent {
  FrameFeed *f;
  __attribute__((always_inline)) void operator()(char type, unsigned queue, unsigned length,
                                                 uint64_t time, uint32_t packets, uint32_t size) {
    if (f->failed || f->pipeline->stop) return;
    f->any_event = true;
    if (time < f->min_time) f->min_time = time;
    const ReportEvent ev = {
        type, static_cast<uint8_t>(queue), static_cast<uint8_t>(length), time, packets, size};
    if (pipeline_event(f->pipeline, ev, f->error) != 0) f->failed = true;
  }
};

}  // namespace

int feed_frame(FrameFeed *f, const uint8_t *bytes, uint32_t caplen, uint32_t len) {
  // The counters the frame's events start from: where they differ from
  // those the matching followed, events were lost.
  DelayRoad *d = f->pipeline->delays;
  DelaySnapshot snap;
  if (d != nullptr && frame_snapshot(bytes, caplen, len, f->layout, f->ethertype, &snap)) {
    // After a lost frame, the events before this frame's first timestamp
    // record may carry the time of a window the lost frame moved on from.
    // A loss shows in a packet count, or in a size counter that no remove
    // stopped at 0.
    bool lost = false;
    for (int k = 0; k < kDelayQueues; ++k) {
      const QueueMatch &q = d->matcher.queues[k];
      lost = lost || (q.started && (q.packets != snap.packets[k] ||
                                    (q.size != snap.size[k] && (d->clamped >> k & 1) == 0)));
    }
    d->clamped = 0;
    delay_frame(&d->matcher, snap);
    const bool first = !f->snapshot_seen;
    if (lost || first) {
      const uint32_t untimed = frame_events_before_record(bytes, caplen, len, f->layout);
      if (first) f->first_untimed = untimed;
      if (lost) d->untimed_left = untimed;
    }
    f->snapshot_seen = true;
  }
  TakeEvent take{f};
  decode_frame_events_with(bytes, caplen, len, f->layout, f->ethertype, &f->time, take);
  if (d != nullptr) d->untimed_left = 0;
  return f->failed ? -1 : 0;
}
