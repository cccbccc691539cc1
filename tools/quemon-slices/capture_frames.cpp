#include "tools/quemon-slices/capture_frames.hpp"

#include "monitor/event_walk.hpp"
#include "tools/quemon-slices/frame_snapshot.hpp"
#include "tools/quemon-slices/usual_event.hpp"

namespace {

// Each event's fields straight from the walk into the pipeline: the usual
// ones inline, the others through pipeline_event, with the road closed
// around the call and opened again after it. kLows: the slicer keeps the
// lowest values, which a run without a slice table does without.
template <bool kLows>
struct TakeEvent {
  FrameFeed *f = nullptr;
  UsualRoad road;
  __attribute__((always_inline)) void operator()(uint32_t code, unsigned queue, unsigned length,
                                                 uint64_t time, uint32_t packets, uint32_t size,
                                                 event_walk::QueueCounters before) {
    // An open road implies that nothing has failed or stopped the pipeline.
    if (road.open && usual_event<kLows>(&road, code, queue, length, time, packets, size, before)) {
      return;
    }
    if (f->failed || f->pipeline->stop) return;
    close();
    f->any_event = true;
    if (time < f->min_time) f->min_time = time;
    const ReportEvent ev = {type_of_code(code),
                            static_cast<uint8_t>(queue),
                            static_cast<uint8_t>(length),
                            time,
                            packets,
                            size};
    if (pipeline_event(f->pipeline, ev, f->error) != 0) f->failed = true;
    usual_road_reopen(&road, queue);
    keep_open_if_may();
  }
  // The road stays open only for a feed that has not failed and takes it.
  void keep_open_if_may() { road.open = road.open && !f->failed && f->usual_road; }
  void close() {
    // The feed's earliest time came before the road could open: the slices
    // began with an event that came here.
    if (road.taken != 0) f->any_event = true;
    usual_road_end(&road);
  }
};

// The frame's events into the pipeline, the road opened for them.
template <bool kLows>
void take_frame_events(FrameFeed *f, const uint8_t *bytes, uint32_t caplen, uint32_t len) {
  // Default-initialised: the road's table of matches needs no zeroing.
  TakeEvent<kLows> take;
  take.f = f;
  usual_road_begin(&take.road, f->pipeline);
  take.keep_open_if_may();
  decode_frame_events_with(bytes, caplen, len, f->layout, f->ethertype, &f->time, take);
  take.close();
}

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
  if (f->pipeline->slicer.keep_lows) {
    take_frame_events<true>(f, bytes, caplen, len);
  } else {
    take_frame_events<false>(f, bytes, caplen, len);
  }
  if (d != nullptr) d->untimed_left = 0;
  return f->failed ? -1 : 0;
}
