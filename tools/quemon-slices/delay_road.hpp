// Where the queueing delays of a run go: the matcher (delay_match.hpp) fed
// with every event, selected or not, and its matches handed to what the
// user asked for -- the summary's per-queue histograms, the slice table's
// per-slice histograms, and the per-packet CSV:
//
//   queue,store_time,remove_time,delay,length            (clock counts)
//   queue,store_time,remove_time,delay,length,delay_seconds   (with a rate)
//
// one row per matched packet in the order of the removes. Only matches
// the selection keeps go there (the queue, and the remove's time within
// --from/--to); the matcher's counts cover the whole run.
//
// The leading events of a run that come before its first timestamp record
// carry only 19 time bits: a delay measured on them would be wrong. The
// road applies the pipeline's rule to every event (leading times below
// 2^19 followed by a jump of more than 2^19 are early) and holds the
// matches of the leading run back until the rule has decided: dropped,
// with the matching begun again at the jump, when they were early; handed
// on when they were not. Held matches stay in memory up to a bound and go
// to an unnamed scratch file beyond it. An input of several runs (a time
// that falls back below 2^19 after the first run's full times) starts a
// leading run again, judged the same way; when it was early its matches
// count as "not matched after a loss" and every queue restarts at the jump.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/quemon-slices/delay_histogram.hpp"
#include "tools/quemon-slices/delay_match.hpp"
#include "tools/quemon-slices/output_file.hpp"

struct Slicer;

/// The per-packet CSV being written.
struct DelayCsv {
  OutputFile *out = nullptr;
  double clock_hz = 0;  ///< > 0: a delay_seconds column too
  std::string rows;     ///< rows not yet handed to the output
};

struct DelayRoad {
  DelayMatcher matcher;
  uint8_t queues = 0xFF;  ///< the selection: bit q for queue q ...
  uint64_t from = 0;      ///< ... and the window of remove times
  uint64_t to = UINT64_MAX;
  DelayHistogram summary[kDelayQueues];  ///< the selection's delays per queue
  Slicer *slicer = nullptr;              ///< null: no per-slice delays
  DelayCsv *csv = nullptr;               ///< null: no per-packet rows
  // The leading run, as the pipeline judges it but over every event.
  bool leading = true;
  bool lead_any = false;
  uint64_t lead_max = 0;
  uint32_t untimed_left = 0;  ///< events of this frame whose time cannot be trusted
  uint8_t clamped = 0;        ///< bit q: a remove stopped queue q's size at 0 in this frame
  bool later_run = false;     ///< the leading run of a later run in the same input
  uint64_t last_time = 0;     ///< the latest event's time
  uint64_t held_matched[kDelayQueues] = {};     ///< per queue, the held matches ...
  uint64_t held_mismatches[kDelayQueues] = {};  ///< ... and those with another length
  std::vector<DelayMatch> held;
  FILE *spill = nullptr;  ///< tmpfile() of DelayMatch records after `held`
  uint64_t spilled = 0;
  bool failed = false;  ///< the CSV or the scratch file failed: see `error`
  std::string error;
  /// One batch per queue for merging the queues side by side (made on
  /// first use).
  std::unique_ptr<DelayMatcher[]> queue_batches;
};

/// Sets up the road and its matcher (kWhole). `slicer` and `csv` may be
/// null. The road must not move afterwards: the matcher points at it.
void delay_road_init(DelayRoad *d, uint8_t queues, uint64_t from, uint64_t to, Slicer *slicer,
                     DelayCsv *csv);

/// A road for a stretch of the capture that follows the frames the run's
/// road has taken: the run's selection (`queues`, `from`, `to`) and
/// `tracked` positions, a kStretch matcher, and past the leading run (its
/// events must all lie at 2^19 or later). `slicer` may be null. Not to
/// move afterwards, as delay_road_init.
void delay_road_init_stretch(DelayRoad *d, uint8_t queues, uint64_t from, uint64_t to,
                             uint64_t tracked, Slicer *slicer);

/// Runs task(arg, q) for each of the eight queues q, perhaps side by side,
/// and returns once all are done.
struct QueueRunner {
  void (*run)(void *ctx, void (*task)(void *arg, unsigned queue), void *arg) = nullptr;
  void *ctx = nullptr;
};

/// Merges a stretch's road, after its last frame, into the run's: the
/// matching and the summary's histograms. The stretch's slices must have
/// been merged into the run's before, since the delays of the packets the
/// stretch removed and the run had stored go into the run's slices.
/// `saw_frame`: the stretch had a frame with a snapshot (whose size
/// counters the next stretch's first frame is compared with). With a
/// `runner`, the eight queues are merged by it, side by side: only for a
/// road whose matches go to the summary alone (no slice keeps each delay,
/// no CSV), where the queues share nothing.
void delay_road_merge(DelayRoad *into, DelayRoad *from, bool saw_frame,
                      const QueueRunner *runner = nullptr);

/// Before an event reaches the matcher: applies the leading-run rule to its
/// time (restarting the matching at the jump when the leading run was
/// early). 0, or -1 with d->error.
int delay_road_time(DelayRoad *d, uint64_t time);

/// Before a capture's event reaches the matcher: notes a remove of more
/// than the queue's size counter holds, which the decoder stops at 0, so
/// that the next frame's snapshot differing there is not taken for a loss.
inline void delay_road_note_stop(DelayRoad *d, char type, unsigned queue, unsigned length) {
  queue &= kDelayQueues - 1;
  if (type == 'R' && 2u * length > d->matcher.queues[queue].size) {
    d->clamped = static_cast<uint8_t>(d->clamped | 1u << queue);
  }
}

/// After the last event: hands over what is held and counts the packets
/// still queued. 0, or -1 with d->error.
int delay_road_finish(DelayRoad *d);

/// Frees the scratch file.
void delay_road_free(DelayRoad *d);

/// Writes the CSV's header row. 0, or -1 with *error.
int delay_csv_begin(DelayCsv *csv, OutputFile *out, double clock_hz, std::string *error);

/// Hands the last rows to the output (which the caller closes). 0 or -1.
int delay_csv_end(DelayCsv *csv, std::string *error);
