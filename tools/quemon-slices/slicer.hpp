// Per-queue time slices of a run, streamed: the run's time from its first
// event on is cut into slices of one width, 2^k clock counts, and at most
// `capacity` of them. When an event lies beyond the last slice, the width
// doubles and neighbours merge pairwise, so memory stays fixed however long
// the run is and a finished run holds between capacity/2 and capacity
// slices (fewer only while the width is still one clock count).
//
// Each queue's packet count and size counter are step functions of time:
// at clock count t they hold the values after that queue's last event at or
// before t, from the queue's first event to the run's last event. A slice
// keeps, per queue, the events by type, the first and last event time, the
// lowest and highest value the counters took in it (every event's value,
// and the value carried in from before the slice), and the sum of the
// counters over the slice's clock counts, from which the time-weighted mean
// follows exactly.
#pragma once

#include <stdint.h>

#include <vector>

#include "tools/quemon-slices/report_event.hpp"
#include "tools/quemon-slices/slice_delays.hpp"
#include "tools/quemon-slices/zero_pages.hpp"

constexpr int kQueues = 8;
/// One queue in one slice.
struct SliceCell {
  uint64_t counts = 0;           ///< clock counts of the slice at which the queue had a value
  uint64_t events[3] = {};       ///< stores, removes, drops
  uint64_t first = 0, last = 0;  ///< first and last event time (when it has events)
  uint32_t packets_min = 0, packets_max = 0;
  uint32_t size_min = 0, size_max = 0;
  unsigned __int128 packets_sum = 0;  ///< packet count summed over its counts
  unsigned __int128 size_sum = 0;
  uint64_t event_count() const { return events[0] + events[1] + events[2]; }
  /// Whether the queue had a value in the slice; after slicer_finish
  /// exactly the cells with counts != 0.
  bool touched() const { return counts != 0 || event_count() != 0; }
};

/// One per slice; untouched slices take no memory.
using SliceCells = std::vector<SliceCell, ZeroPages<SliceCell>>;
using SliceDelayCells = std::vector<SliceDelays, ZeroPages<SliceDelays>>;

/// A queue across the run.
struct QueueTrack {
  SliceCells cells;                ///< one per slice
  bool started = false;            ///< has had an event
  uint64_t first = 0;              ///< its first event time
  uint64_t last = 0;               ///< its last event time
  uint64_t since = 0;              ///< time of its latest event, from which the values hold
  uint32_t packets = 0, size = 0;  ///< values after its latest event
};

struct Slicer {
  uint32_t capacity = 0;  ///< most slices
  unsigned shift = 0;     ///< the slice width is 2^shift clock counts
  bool started = false;
  bool anchored = false;            ///< t0 was set from outside (slicer_anchor)
  uint64_t t0 = 0;                  ///< start of slice 0: the first event's time
  uint64_t latest = 0;              ///< latest event time so far
  uint64_t first_time = 0;          ///< the first event's time
  uint64_t delay_low = UINT64_MAX;  ///< lowest slice a delay went into
  uint64_t late = 0;                ///< events whose time was before an earlier event's
  bool finished = false;
  QueueTrack queues[kQueues];
  /// Whether each slice keeps its counters' lowest values (packets_min,
  /// size_min); without it they stay at the value a cell began with, for
  /// a run whose slices no table shows (a summary alone).
  bool keep_lows = true;
  /// Per queue, the delays of the packets removed in each slice: empty
  /// unless asked for (slicer_init's keep_delays).
  bool keep_delays = false;
  SliceDelayCells delays[kQueues];
};

/// An empty slicer of at most `capacity` (>= 1) slices, with per-slice
/// delay histograms when `keep_delays`, and the lowest values when
/// `keep_lows`.
void slicer_init(Slicer *s, uint32_t capacity, bool keep_delays = false, bool keep_lows = true);

/// A delay of a packet that `queue` removed at `remove_time`, into the
/// slice of that time (a time before the run's first or after its latest
/// is taken at that edge, as the events are). After the remove's event was
/// added; ignored without keep_delays or before any event.
void slicer_add_delay(Slicer *s, unsigned queue, uint64_t remove_time, uint64_t delay);

/// Adds one event. Time never runs backwards in the slices: an event whose
/// time is before the latest time so far (a file of several runs) is taken
/// at the latest time, and counted in `late`. Not after slicer_finish.
void slicer_add(Slicer *s, const ReportEvent &ev);

/// Closes the run at its latest event: every queue's last values count
/// up to and including that clock count. Call once, after the last event.
void slicer_finish(Slicer *s);

/// Fixes slice 0 at t0 before the first event: the slicer of a stretch of
/// the run, whose slices must line up with those of the run before it.
void slicer_anchor(Slicer *s, uint64_t t0);

/// Adds the slices of `from` into `into`, as if into had taken from's
/// events after its own: from's events come at or after into's latest,
/// and from is anchored at into's t0 (or into has no event yet). Neither is
/// finished. `from` is left in an unspecified state.
void slicer_merge(Slicer *into, Slicer *from);

/// Slices in use: those up to the latest event's.
uint32_t slicer_slices(const Slicer &s);

/// Start time of slice k.
inline uint64_t slice_start(const Slicer &s, uint32_t k) {
  return s.t0 + (static_cast<uint64_t>(k) << s.shift);
}
