#include "tools/quemon-top/delay_stage.hpp"

#include "tools/quemon-slices/run_pipeline.hpp"

static_assert(kViewQueues == kDelayQueues, "one histogram per queue the view shows");

namespace {

// The summary's rule for early events, on one event before it is matched.
void watch_lead(DelayStage *s, const ReportEvent &ev) {
  if (ev.time < kEarlyWindow) {
    if (ev.time > s->lead_max) s->lead_max = ev.time;
    ++s->lead_events;
    return;
  }
  s->leading = false;
  if (s->lead_events != 0 && ev.time - s->lead_max > kEarlyWindow) {
    // The delays matched so far spanned 19-bit times: none of them holds.
    delay_flush(&s->matcher);
    delay_restart_run(&s->matcher);
    for (DelayHistogram &h : s->interval) delay_histogram_clear(&h);
  }
}

}  // namespace

void delay_stage_init(DelayStage *s) {
  delay_init(&s->matcher, DelayMode::kWhole, nullptr, nullptr);
  for (DelayHistogram &h : s->interval) delay_histogram_init(&h);
  s->matcher.histograms = s->interval;
  s->leading = true;
  s->lead_max = 0;
  s->lead_events = 0;
}

void delay_stage_lines(DelayStage *s, const EventBatch &b) {
  std::lock_guard<std::mutex> lock(s->mutex);
  for (const ReportEvent &ev : b.events) {
    if (s->leading) watch_lead(s, ev);
    delay_line_event(&s->matcher, ev.type, ev.queue, ev.length, ev.time, ev.packets, ev.size);
  }
}

void delay_stage_frames(DelayStage *s, const EventBatch &b) {
  std::lock_guard<std::mutex> lock(s->mutex);
  const size_t events = b.events.size();
  for (size_t f = 0; f < b.frame_marks.size(); ++f) {
    const size_t from = b.frame_marks[f].first_event;
    const size_t to = f + 1 < b.frame_marks.size() ? b.frame_marks[f + 1].first_event : events;
    delay_frame(&s->matcher, b.frame_marks[f].snapshot);
    size_t i = from;
    while (s->leading && i < to) {
      const ReportEvent &ev = b.events[i++];
      watch_lead(s, ev);
      delay_event(&s->matcher, ev.type, ev.queue, ev.length, ev.time);
    }
    for (; i < to; ++i) {
      const ReportEvent &ev = b.events[i];
      delay_event(&s->matcher, ev.type, ev.queue, ev.length, ev.time);
    }
  }
}

void delay_stage_close(DelayStage *s, QueueDelays out[kViewQueues]) {
  std::lock_guard<std::mutex> lock(s->mutex);
  delay_flush(&s->matcher);
  for (int q = 0; q < kDelayQueues; ++q) {
    DelayHistogram &h = s->interval[q];
    out[q].matched = h.count;
    out[q].p50 = delay_histogram_quantile(h, 0.5);
    out[q].p99 = delay_histogram_quantile(h, 0.99);
    delay_histogram_clear(&h);
  }
}
