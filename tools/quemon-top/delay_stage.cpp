#include "tools/quemon-top/delay_stage.hpp"

#include <string>

static_assert(kViewQueues == kDelayQueues, "one histogram per queue the view shows");

namespace {

// The summary's rule for early events, on one event before the pipeline
// has it.
void watch_lead(IntervalDelays *d, Pipeline *p, const ReportEvent &ev) {
  if (ev.time < kEarlyWindow) {
    if (ev.time > d->lead_max) d->lead_max = ev.time;
    ++d->lead_events;
    return;
  }
  d->leading = false;
  if (d->lead_events != 0 && ev.time - d->lead_max > kEarlyWindow) {
    // Every match so far paired 19-bit times: out of the histograms, once
    // the matcher has handed over its batch (the summary holds the same
    // matches and drops them at this event).
    delay_flush(&p->delays->matcher);
    for (DelayHistogram &h : d->interval) delay_histogram_clear(&h);
  }
}

// Without an event table nothing in the pipeline can fail: `ignored` stays.
void take_event(IntervalDelays *d, Pipeline *p, const ReportEvent &ev, std::string *ignored) {
  if (d->leading) [[unlikely]]
    watch_lead(d, p, ev);
  pipeline_event(p, ev, ignored);
}

}  // namespace

void interval_delays_init(IntervalDelays *d, Pipeline *p) {
  for (DelayHistogram &h : d->interval) delay_histogram_init(&h);
  d->leading = true;
  d->lead_max = 0;
  d->lead_events = 0;
  p->delays->matcher.histograms = d->interval;
}

void interval_delays_take(IntervalDelays *d, Pipeline *p, const EventBatch &b) {
  const std::vector<ReportEvent> &events = b.events;
  std::string ignored;
  if (b.frame_marks.empty()) {
    for (const ReportEvent &ev : events) take_event(d, p, ev, &ignored);
    return;
  }
  for (size_t f = 0; f < b.frame_marks.size(); ++f) {
    const size_t to =
        f + 1 < b.frame_marks.size() ? b.frame_marks[f + 1].first_event : events.size();
    delay_frame(&p->delays->matcher, b.frame_marks[f].snapshot);
    for (size_t i = b.frame_marks[f].first_event; i < to; ++i)
      take_event(d, p, events[i], &ignored);
  }
}

void interval_delays_close(IntervalDelays *d, Pipeline *p, QueueDelays out[kViewQueues]) {
  delay_flush(&p->delays->matcher);
  for (int q = 0; q < kDelayQueues; ++q) {
    DelayHistogram &h = d->interval[q];
    out[q].matched = h.count;
    out[q].p50 = delay_histogram_quantile(h, 0.5);
    out[q].p99 = delay_histogram_quantile(h, 0.99);
    delay_histogram_clear(&h);
  }
}
