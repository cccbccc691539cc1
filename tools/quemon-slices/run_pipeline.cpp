/*
 * Carries each event through span tracking, placing of the window, selection, the event table, the
 * slices and, when present, the delay road. pipeline_event is the entry for one event; it needs
 * pipeline_init before it, pipeline_finish after the last event and pipeline_free at the end. The
 * span, the window and the selected events each follow the leading run in a record of their own.
 * Once a run has settled, a stretch gets its own pipeline from the plan, and pipeline_merge adds
 * its results to the run's.
 */
#include "tools/quemon-slices/run_pipeline.hpp"

#include <errno.h>
#include <string.h>

namespace {

// Held events kept in memory before the scratch file takes the rest.
constexpr size_t kHeldInMemory = 1 << 16;

// Once kept is full, later events go to the scratch file until drop_held empties both, so memory
// followed by file is the order of arrival.
int hold(Pipeline *p, const ReportEvent &ev, std::string *error) {
  HeldEvents &h = p->held;
  if (h.kept.size() < kHeldInMemory) {
    h.kept.push_back(ev);
    return 0;
  }
  if (h.spill == nullptr && (h.spill = tmpfile()) == nullptr) {
    *error = std::string("scratch file for the leading events: ") + strerror(errno);
    return -1;
  }
  if (fwrite(&ev, sizeof ev, 1, h.spill) != 1) {
    *error = std::string("scratch file for the leading events: ") + strerror(errno);
    return -1;
  }
  ++h.spilled;
  return 0;
}

// Resets the fields too, so a second call, as from pipeline_free after a release, finds nothing to
// close.
void drop_held(Pipeline *p) {
  HeldEvents &h = p->held;
  h.kept.clear();
  h.kept.shrink_to_fit();
  if (h.spill != nullptr) fclose(h.spill);
  h.spill = nullptr;
  h.spilled = 0;
}

// Needs a non-null csv. Once stop is set, rows are dropped and 0 is returned, so a reader that
// went away is not an error here.
int table_row(Pipeline *p, const ReportEvent &ev, std::string *error) {
  if (p->stop) return 0;
  if (event_csv_row(p->csv, ev, error) != 0) return -1;
  if (p->only_csv && p->csv->out->gone) p->stop = true;
  return 0;
}

// The held events were not early: into the table, in their order.
int release_held(Pipeline *p, std::string *error) {
  HeldEvents &h = p->held;
  for (const ReportEvent &ev : h.kept) {
    if (table_row(p, ev, error) != 0) return -1;
  }
  if (h.spill != nullptr) {
    // The stream was last written to; C requires a repositioning before it is read.
    rewind(h.spill);
    ReportEvent ev;
    for (uint64_t i = 0; i < h.spilled; ++i) {
      if (fread(&ev, sizeof ev, 1, h.spill) != 1) {
        *error = "scratch file for the leading events: cut short";
        return -1;
      }
      if (table_row(p, ev, error) != 0) return -1;
    }
  }
  // Without this, the release in pipeline_finish would write the same rows again.
  drop_held(p);
  return 0;
}

// After times 100 and 500, an event at 1000000 lies 999500 past lead_max, more than 524288, and
// the span restarts with it. One at 524300 lies only 523800 past, and the span keeps all three.
void track_span(Pipeline *p, const ReportEvent &ev) {
  Pipeline::Span &s = p->span;
  if (s.leading && !p->keep_early) {
    if (ev.time < kEarlyWindow) {
      if (ev.time > s.lead_max) s.lead_max = ev.time;
    } else {
      s.leading = false;
      // Puts events, low and high back to their defaults with leading off; the current event then
      // becomes the first of the new span.
      if (s.events != 0 && ev.time - s.lead_max > kEarlyWindow) s = Pipeline::Span{false};
    }
  }
  ++s.events;
  if (ev.time < s.low) s.low = ev.time;
  if (ev.time > s.high) s.high = ev.time;
}

}  // namespace

void pipeline_init(Pipeline *p, const Selection &selection, bool keep_early, uint32_t slices,
                   EventCsv *csv, bool only_csv, bool slice_table) {
  p->selection = selection;
  p->keep_early = keep_early;
  // With keep_early the leading run counts as over from the start, so no event is held or left
  // out.
  p->leading = !keep_early;
  p->csv = csv;
  p->only_csv = only_csv;
  slicer_init(&p->slicer, slices, slice_table, slice_table);
}

namespace {

// Every event, selected or not, after the slices have it (so that a match
// always finds its remove's slice).
int delay_event_of(Pipeline *p, const ReportEvent &ev, std::string *error) {
  DelayRoad *d = p->delays;
  if (delay_road_time(d, ev.time) != 0) {
    *error = d->error;
    return -1;
  }
  if (d->untimed_left != 0) {
    --d->untimed_left;
    delay_untimed_event(&d->matcher, ev.type, ev.queue, ev.length);
  } else if (p->delay_frames) {
    delay_road_note_stop(d, ev.type, ev.queue, ev.length);
    delay_event(&d->matcher, ev.type, ev.queue, ev.length, ev.time);
  } else {
    delay_line_event(&d->matcher, ev.type, ev.queue, ev.length, ev.time, ev.packets, ev.size);
  }
  // The matcher calls above give no result that is tested here; a failure during them shows in
  // this flag.
  if (d->failed) {
    *error = d->error;
    return -1;
  }
  return 0;
}

int selected_event(Pipeline *p, const ReportEvent &ev, std::string *error);

// Without the limit, 10 plus UINT64_MAX would wrap to 9 and the window would end before its base.
uint64_t saturated_sum(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Works from the base and the offsets alone, so a second call replaces the first placing. A bound
// not given in seconds keeps its value. The delay road has its own copy of the window, which must
// change with it.
void place_window(Pipeline *p, uint64_t base) {
  RelativeBounds &r = p->relative;
  if (r.from) p->selection.from = saturated_sum(base, r.from_offset);
  if (r.to) p->selection.to = saturated_sum(base, r.to_offset);
  if (p->delays != nullptr) {
    p->delays->from = p->selection.from;
    p->delays->to = p->selection.to;
  }
}

// A window in seconds is placed at the run's first timestamped event: the
// first event, or the one at the jump after an early leading run.
void follow_base(Pipeline *p, uint64_t time) {
  RelativeBounds &r = p->relative;
  if (!r.based) {
    r.based = true;
    place_window(p, time);
  }
  if (!r.lead) return;
  if (time < kEarlyWindow) {
    r.lead_any = true;
    if (time > r.lead_max) r.lead_max = time;
    return;
  }
  r.lead = false;
  // After events at 300 and 700, one at 2000000 moves the base from 300 to 2000000.
  if (r.lead_any && time - r.lead_max > kEarlyWindow) place_window(p, time);
}

}  // namespace

int pipeline_event(Pipeline *p, const ReportEvent &ev, std::string *error) {
  ++p->events;
  track_span(p, ev);
  // Must come before wants(), so that an event is judged by the window it has just placed.
  if (p->relative.from || p->relative.to) follow_base(p, ev.time);
  if (p->selection.wants(ev) && selected_event(p, ev, error) != 0) return -1;
  return p->delays != nullptr ? delay_event_of(p, ev, error) : 0;
}

namespace {

int selected_event(Pipeline *p, const ReportEvent &ev, std::string *error) {
  ++p->selected;
  bool held = false;
  if (p->leading) {
    if (ev.time < kEarlyWindow) {
      if (ev.time > p->lead_max) p->lead_max = ev.time;
      ++p->lead_counts[ev.queue];
      if (p->csv != nullptr) {
        if (hold(p, ev, error) != 0) return -1;
        held = true;
      }
    } else {
      p->leading = false;
      uint64_t lead = 0;
      for (uint64_t n : p->lead_counts) lead += n;
      // The subtraction cannot wrap: lead_max is below 2^19 and this time is not.
      const bool early = lead != 0 && ev.time - p->lead_max > kEarlyWindow;
      if (early) {
        for (int q = 0; q < kQueues; ++q) p->left_out[q] = p->lead_counts[q];
        // The slices restart with their own settings; the current event, added at the end, is
        // their first.
        slicer_init(&p->slicer, p->slicer.capacity, p->slicer.keep_delays, p->slicer.keep_lows);
      }
      if (p->csv != nullptr) {
        if (early) {
          drop_held(p);
        } else if (release_held(p, error) != 0) {
          return -1;
        }
      }
    }
  }
  // A held event gets its row from release_held; a row here as well would duplicate it.
  if (p->csv != nullptr && !held && table_row(p, ev, error) != 0) return -1;
  slicer_add(&p->slicer, ev);
  return 0;
}

}  // namespace

int pipeline_finish(Pipeline *p, std::string *error) {
  // The delay road finishes before the slices are closed, as its matches look for their slices.
  if (p->delays != nullptr && delay_road_finish(p->delays) != 0) {
    *error = p->delays->error;
    return -1;
  }
  slicer_finish(&p->slicer);
  // Rows are still held only if the leading run never ended.
  return p->csv != nullptr ? release_held(p, error) : 0;
}

void pipeline_free(Pipeline *p) {
  drop_held(p);
  if (p->delays != nullptr) delay_road_free(p->delays);
}

// Only selected events clear p.leading, so without keep_early a run whose selection has matched
// nothing at 2^19 or later stays unsettled, however far its times have gone. With keep_early,
// track_span never clears span.leading, so that flag must not be asked.
bool pipeline_settled(const Pipeline &p) {
  const bool lead_over = p.keep_early || (!p.leading && !p.span.leading);
  const RelativeBounds &r = p.relative;
  const bool window_placed = !(r.from || r.to) || (r.based && !r.lead);
  return lead_over && window_placed && (p.delays == nullptr || !p.delays->leading);
}

StretchPlan pipeline_stretch_plan(const Pipeline &p) {
  StretchPlan plan;
  plan.selection = p.selection;
  plan.keep_early = p.keep_early;
  plan.slices = p.slicer.capacity;
  plan.slice_table = p.slicer.keep_delays;
  plan.delays = p.delays != nullptr;
  plan.tracked = p.delays != nullptr ? p.delays->matcher.tracked : 0;
  return plan;
}

void pipeline_init_stretch(Pipeline *p, const StretchPlan &plan, DelayRoad *road,
                           const uint64_t *anchor) {
  // Must precede the assignment below, which would lose the scratch file and the pointer to the
  // old road.
  pipeline_free(p);
  *p = Pipeline{};
  pipeline_init(p, plan.selection, plan.keep_early, plan.slices, nullptr, false, plan.slice_table);
  if (anchor != nullptr) slicer_anchor(&p->slicer, *anchor);
  p->leading = false;
  p->span.leading = false;
  p->delay_frames = true;
  if (plan.delays) {
    delay_road_init_stretch(road, plan.selection.queues, plan.selection.from, plan.selection.to,
                            plan.tracked, &p->slicer);
    p->delays = road;
  }
}

// The run's own window, leading state and left_out counts stay as they are; a stretch starts past
// the leading run and has none to add.
void pipeline_merge(Pipeline *into, Pipeline *from, bool saw_frame, const QueueRunner *runner) {
  into->events += from->events;
  into->selected += from->selected;
  Pipeline::Span &a = into->span;
  const Pipeline::Span &b = from->span;
  if (b.events != 0) {
    a.events += b.events;
    if (b.low < a.low) a.low = b.low;
    if (b.high > a.high) a.high = b.high;
  }
  // The slices first: the stretch's removes of packets the run stored
  // find their slices there.
  slicer_merge(&into->slicer, &from->slicer);
  if (into->delays != nullptr && from->delays != nullptr) {
    delay_road_merge(into->delays, from->delays, saw_frame, runner);
  }
}
