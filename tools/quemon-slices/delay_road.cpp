/*
 * Routes the delays of matched packets to histograms, a slicer and CSV rows. The matcher delivers
 * matches in batches through take_matches, which holds them or passes them to consume depending on
 * `leading` at that moment, so delay_road_time and delay_road_finish flush the matcher before they
 * change that flag. A caller sets the road up, passes each event's time to delay_road_time ahead
 * of the matcher, and ends with delay_road_finish; a stretch's road is folded in by
 * delay_road_merge. `failed` sticks: once set, CSV rows and scratch writes stop while histograms
 * and slices go on.
 */
#include "tools/quemon-slices/delay_road.hpp"

#include <errno.h>
#include <string.h>

#include <charconv>

#include "tools/quemon-slices/run_pipeline.hpp"
#include "tools/quemon-slices/slicer.hpp"

namespace {

// Counts matches, not bytes: the 65,537th match held goes to the scratch file.
constexpr size_t kHeldInMemory = 1 << 16;
constexpr size_t kCsvBatch = 256 * 1024;

// The decimal digits of v at p (20 bytes of room); returns their end.
// to_chars takes two digits a step: the 19-digit times of every row made a
// digit-by-digit loop most of the CSV's cost.
char *put_decimal(char *p, uint64_t v) {
  // UINT64_MAX has 20 digits, so to_chars cannot run out of room and its error code needs no
  // check.
  return std::to_chars(p, p + 20, v).ptr;
}

// Empties the buffer even when the write fails, so that batch is lost and the caller must act on
// the status.
int csv_hand_over(DelayCsv *csv, std::string *error) {
  const int status = output_write(csv->out, csv->rows.data(), csv->rows.size(), error);
  csv->rows.clear();
  return status;
}

// With a rate of 1e9, a delay of 1500 ends the row as 1500,64,0.000001500 for a length of 64. The
// queue is written as one digit, which holds for queues 0 to 7.
void csv_row(DelayRoad *d, const DelayMatch &m) {
  DelayCsv *csv = d->csv;
  char line[128];
  char *p = line;
  *p++ = static_cast<char>('0' + m.queue);
  *p++ = ',';
  p = put_decimal(p, m.store_time);
  *p++ = ',';
  p = put_decimal(p, m.remove_time);
  *p++ = ',';
  p = put_decimal(p, m.delay);
  *p++ = ',';
  p = put_decimal(p, m.length);
  if (csv->clock_hz > 0) {
    *p++ = ',';
    p = std::to_chars(p, line + sizeof line, static_cast<double>(m.delay) / csv->clock_hz,
                      std::chars_format::fixed, 9)
            .ptr;
  }
  *p++ = '\n';
  csv->rows.append(line, static_cast<size_t>(p - line));
  if (csv->rows.size() >= kCsvBatch && csv_hand_over(csv, &d->error) != 0) d->failed = true;
}

// The matches the selection keeps, to every consumer. The summary takes
// each run of one queue's delays at once, its totals held in registers.
void consume(DelayRoad *d, const DelayMatch *matches, size_t n) {
  uint64_t delays[kDelayBatch];
  uint32_t kept = 0;
  unsigned queue = 0;
  for (size_t i = 0; i < n; ++i) {
    const DelayMatch &m = matches[i];
    // Both ends of the window are inclusive. A match skipped here does not end the current run of
    // delays.
    if ((d->queues >> m.queue & 1) == 0 || m.remove_time < d->from || m.remove_time > d->to) {
      continue;
    }
    // Queues 2, 2, 5 give one call with two delays for queue 2 when the 5 arrives, and one for
    // queue 5 after the loop.
    if (kept != 0 && (m.queue != queue || kept == kDelayBatch)) {
      delay_histogram_add_many(&d->summary[queue], delays, kept);
      kept = 0;
    }
    queue = m.queue;
    delays[kept++] = m.delay;
    if (d->slicer != nullptr) slicer_add_delay(d->slicer, m.queue, m.remove_time, m.delay);
    if (d->csv != nullptr && !d->failed) csv_row(d, m);
  }
  if (kept != 0) delay_histogram_add_many(&d->summary[queue], delays, kept);
}

// The counts are raised before anything can fail, since delay_road_time may have to take exactly
// these matches back out of the matcher's totals.
void hold(DelayRoad *d, const DelayMatch &m) {
  ++d->held_matched[m.queue];
  d->held_mismatches[m.queue] += m.length != m.remove_length;
  // Memory fills first and the file only after it, so reading `held` and then the file gives back
  // the order of arrival.
  if (d->held.size() < kHeldInMemory) {
    d->held.push_back(m);
    return;
  }
  if (d->failed) return;
  if ((d->spill == nullptr && (d->spill = tmpfile()) == nullptr) ||
      fwrite(&m, sizeof m, 1, d->spill) != 1) {
    d->error = std::string("scratch file for the leading delays: ") + strerror(errno);
    d->failed = true;
    return;
  }
  ++d->spilled;
}

void take_matches(const DelayMatch *matches, uint32_t n, void *ctx) {
  DelayRoad *d = static_cast<DelayRoad *>(ctx);
  if (d->leading) {
    for (uint32_t i = 0; i < n; ++i) hold(d, matches[i]);
  } else {
    consume(d, matches, n);
  }
}

void drop_held(DelayRoad *d) {
  // A later leading run must start counting from zero, or its correction would include matches
  // already settled.
  for (int q = 0; q < kDelayQueues; ++q) d->held_matched[q] = d->held_mismatches[q] = 0;
  d->held.clear();
  d->held.shrink_to_fit();
  if (d->spill != nullptr) fclose(d->spill);
  d->spill = nullptr;
  d->spilled = 0;
}

int release_held(DelayRoad *d) {
  consume(d, d->held.data(), d->held.size());
  if (d->spill != nullptr) {
    // C requires repositioning between writing and reading one stream; this also returns to the
    // first record.
    rewind(d->spill);
    DelayMatch m;
    for (uint64_t i = 0; i < d->spilled; ++i) {
      if (fread(&m, sizeof m, 1, d->spill) != 1) {
        d->error = "scratch file for the leading delays: cut short";
        d->failed = true;
        break;
      }
      consume(d, &m, 1);
    }
  }
  drop_held(d);
  return d->failed ? -1 : 0;
}

}  // namespace

// Expects a freshly constructed road: the leading-run state, the held matches and `failed` are not
// reset here but rely on their member defaults.
void delay_road_init(DelayRoad *d, uint8_t queues, uint64_t from, uint64_t to, Slicer *slicer,
                     DelayCsv *csv) {
  delay_init(&d->matcher, DelayMode::kWhole, take_matches, d);
  d->queues = queues;
  d->from = from;
  d->to = to;
  for (DelayHistogram &h : d->summary) delay_histogram_init(&h);
  d->slicer = slicer;
  d->csv = csv;
}

int delay_road_time(DelayRoad *d, uint64_t time) {
  const uint64_t last = d->last_time;
  d->last_time = time;
  if (!d->leading) {
    // Stays on the normal path unless the time falls from at or above the window to below it.
    if (time >= kEarlyWindow || last < kEarlyWindow) return 0;
    // Back below 2^19 after full times: another run's leading events.
    delay_flush(&d->matcher);
    d->leading = true;
    d->later_run = true;
    d->lead_any = false;
    d->lead_max = 0;
  }
  if (time < kEarlyWindow) {
    d->lead_any = true;
    if (time > d->lead_max) d->lead_max = time;
    return 0;
  }
  // The leading run ends here. Matches still in the matcher's batch belong
  // to it: into the held ones first.
  delay_flush(&d->matcher);
  d->leading = false;
  // With a window of 524288 and a lead_max of 500000, a time of 1100000 is 600000 ahead and drops
  // the held matches; 600000 is only 100000 ahead and releases them. The subtraction cannot wrap,
  // as lead_max is below the window and time is not. Without leading events there is nothing held
  // to release.
  if (d->lead_any && time - d->lead_max > kEarlyWindow) {
    if (d->later_run) {
      // The counts keep the run before: the held matches become packets
      // not matched, and no store of the leading events meets a remove.
      for (int q = 0; q < kDelayQueues; ++q) {
        DelayCounts &c = d->matcher.queues[q].counts;
        c.matched -= d->held_matched[q];
        c.mismatches -= d->held_mismatches[q];
        c.after_loss += d->held_matched[q];
      }
      drop_held(d);
      delay_restart_queues(&d->matcher);
    } else {
      drop_held(d);
      delay_restart_run(&d->matcher);
    }
    return d->failed ? -1 : 0;
  }
  return release_held(d);
}

void delay_road_init_stretch(DelayRoad *d, uint8_t queues, uint64_t from, uint64_t to,
                             uint64_t tracked, Slicer *slicer) {
  // A slot's road serves stretch after stretch: nothing of the last one
  // stays but the memory of its queues' rings, pending removes and summary
  // histograms, emptied.
  StoreRing rings[kDelayQueues];
  PendingRemoves pending[kDelayQueues];
  DelayHistogram summary[kDelayQueues];
  for (int q = 0; q < kDelayQueues; ++q) {
    rings[q] = std::move(d->matcher.queues[q].stores);
    pending[q] = std::move(d->matcher.queues[q].pending);
    summary[q] = std::move(d->summary[q]);
    delay_histogram_empty(&summary[q]);
  }
  // Closes the scratch file before the assignment below overwrites its pointer.
  delay_road_free(d);
  *d = DelayRoad{};
  for (int q = 0; q < kDelayQueues; ++q) {
    d->matcher.queues[q].stores = std::move(rings[q]);
    d->matcher.queues[q].pending = std::move(pending[q]);
  }
  delay_road_init(d, queues, from, to, slicer, nullptr);
  // Set up empty by the line above; the emptied ones take their place.
  for (int q = 0; q < kDelayQueues; ++q) d->summary[q] = std::move(summary[q]);
  // Replaces the kWhole set-up that delay_road_init has just made.
  delay_init(&d->matcher, DelayMode::kStretch, take_matches, d, tracked);
  d->leading = false;
  // Stands for an earlier full time; with 0, delay_road_time would not notice a first time that
  // falls below the window.
  d->last_time = kEarlyWindow;
}

namespace {

struct QueueMerge {
  DelayRoad *into;
  DelayRoad *from;
};

void merge_one_queue(void *arg, unsigned q) {
  QueueMerge *m = static_cast<QueueMerge *>(arg);
  delay_merge_stretch_queue(&m->into->matcher, &m->from->matcher, q, &m->into->queue_batches[q]);
  delay_histogram_take(&m->into->summary[q], &m->from->summary[q]);
}

}  // namespace

void delay_road_merge(DelayRoad *into, DelayRoad *from, bool saw_frame, const QueueRunner *runner) {
  // Matches still in the stretch's batch reach its own histograms before those are taken.
  delay_flush(&from->matcher);
  if (runner == nullptr) {
    delay_merge_stretch(&into->matcher, &from->matcher);
    for (int q = 0; q < kDelayQueues; ++q) {
      delay_histogram_take(&into->summary[q], &from->summary[q]);
    }
  } else {
    // Each queue merges through a batch of its own, so tasks do not share the matcher's. They
    // still deliver to `into`, which must be past its leading run: hold() appends to one vector
    // for all queues.
    delay_flush(&into->matcher);
    if (!into->queue_batches) {
      into->queue_batches = std::make_unique<DelayMatcher[]>(kDelayQueues);
      for (int q = 0; q < kDelayQueues; ++q) {
        DelayMatcher &b = into->queue_batches[q];
        b.sink = into->matcher.sink;
        b.sink_ctx = into->matcher.sink_ctx;
        b.histograms = into->matcher.histograms;
      }
    }
    // May live on the stack because the runner returns only once all tasks are done.
    QueueMerge m = {into, from};
    runner->run(runner->ctx, merge_one_queue, &m);
  }
  if (saw_frame) {
    into->clamped = from->clamped;
    into->last_time = from->last_time;
  }
}

int delay_road_finish(DelayRoad *d) {
  delay_flush(&d->matcher);
  // No jump ever came, so the low times count as genuine and their matches are handed on.
  if (d->leading) {
    d->leading = false;
    if (release_held(d) != 0) return -1;
  }
  delay_finish(&d->matcher);
  return d->failed ? -1 : 0;
}

void delay_road_free(DelayRoad *d) {
  drop_held(d);
}

int delay_csv_begin(DelayCsv *csv, OutputFile *out, double clock_hz, std::string *error) {
  csv->out = out;
  csv->clock_hz = clock_hz;
  // The test on clock_hz must agree with the one in csv_row, or header and rows would differ in
  // columns.
  csv->rows = clock_hz > 0 ? "queue,store_time,remove_time,delay,length,delay_seconds\n"
                           : "queue,store_time,remove_time,delay,length\n";
  return csv_hand_over(csv, error);
}

int delay_csv_end(DelayCsv *csv, std::string *error) {
  return csv_hand_over(csv, error);
}
