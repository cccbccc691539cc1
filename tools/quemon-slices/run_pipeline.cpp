/*
 * Passes each event through the selection, then the event table if there is one, then the slicer.
 * Unless keep_early is set, leading events are sliced provisionally and counted per queue until
 * the first time at or past kEarlyWindow settles whether they stay.
 */
#include "tools/quemon-slices/run_pipeline.hpp"

void pipeline_init(Pipeline *p, const Selection &selection, bool keep_early, uint32_t slices,
                   EventCsv *csv, bool only_csv) {
  p->selection = selection;
  p->keep_early = keep_early;
  p->leading = !keep_early;
  p->csv = csv;
  p->only_csv = only_csv;
  slicer_init(&p->slicer, slices);
}

int pipeline_event(Pipeline *p, const ReportEvent &ev, std::string *error) {
  ++p->events;
  if (!p->selection.wants(ev)) return 0;
  if (p->csv != nullptr) {
    if (event_csv_row(p->csv, ev, error) != 0) return -1;
    if (p->only_csv && p->csv->out->gone) {
      p->stop = true;
      return 0;
    }
  }
  if (p->leading) {
    if (ev.time < kEarlyWindow) {
      if (ev.time > p->lead_max) p->lead_max = ev.time;
      ++p->lead_counts[ev.queue];
    } else {
      p->leading = false;
      uint64_t lead = 0;
      for (uint64_t n : p->lead_counts) lead += n;
      // The subtraction cannot wrap, since lead_max is below 2^19 and ev.time is not. With
      // lead_max 500000, time 1000000 keeps the leading events (gap 500000) and 1100000 drops them
      // (gap 600000, above 524288).
      if (lead != 0 && ev.time - p->lead_max > kEarlyWindow) {
        for (int q = 0; q < kQueues; ++q) p->left_out[q] = p->lead_counts[q];
        slicer_init(&p->slicer, p->slicer.capacity);
      }
    }
  }
  slicer_add(&p->slicer, ev);
  return 0;
}

void pipeline_finish(Pipeline *p) { slicer_finish(&p->slicer); }
