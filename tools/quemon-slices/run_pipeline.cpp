#include "tools/quemon-slices/run_pipeline.hpp"

#include <errno.h>
#include <string.h>

namespace {

// Held events kept in memory before the scratch file takes the rest.
constexpr size_t kHeldInMemory = 1 << 16;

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

void drop_held(Pipeline *p) {
  HeldEvents &h = p->held;
  h.kept.clear();
  h.kept.shrink_to_fit();
  if (h.spill != nullptr) fclose(h.spill);
  h.spill = nullptr;
  h.spilled = 0;
}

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
  drop_held(p);
  return 0;
}

void track_span(Pipeline *p, const ReportEvent &ev) {
  Pipeline::Span &s = p->span;
  if (s.leading && !p->keep_early) {
    if (ev.time < kEarlyWindow) {
      if (ev.time > s.lead_max) s.lead_max = ev.time;
    } else {
      s.leading = false;
      if (s.events != 0 && ev.time - s.lead_max > kEarlyWindow) s = Pipeline::Span{false};
    }
  }
  ++s.events;
  if (ev.time < s.low) s.low = ev.time;
  if (ev.time > s.high) s.high = ev.time;
}

}  // namespace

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
  track_span(p, ev);
  if (!p->selection.wants(ev)) return 0;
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
      const bool early = lead != 0 && ev.time - p->lead_max > kEarlyWindow;
      if (early) {
        for (int q = 0; q < kQueues; ++q) p->left_out[q] = p->lead_counts[q];
        slicer_init(&p->slicer, p->slicer.capacity);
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
  if (p->csv != nullptr && !held && table_row(p, ev, error) != 0) return -1;
  slicer_add(&p->slicer, ev);
  return 0;
}

int pipeline_finish(Pipeline *p, std::string *error) {
  slicer_finish(&p->slicer);
  return p->csv != nullptr ? release_held(p, error) : 0;
}

void pipeline_free(Pipeline *p) {
  drop_held(p);
}
