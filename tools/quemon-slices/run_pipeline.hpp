// The road of every event, from a report line or from a capture alike: the
// selection (queues, time window), the event table, and the slices, with
// the events that came before the capture's first timestamp record left
// out of the slices.
//
// Such early events carry only their own 19 time bits. When a run begins
// with events below 2^19 and the time then jumps by more than 2^19, those
// leading events are early: drawn at face value they would squeeze the run
// into one edge of the picture. A clock that simply runs past 2^19 keeps
// them. The rule reads only the times, so lines and captures give the same
// slices. The slices see the leading events as they come; when the jump
// shows them to be early, the slices start again without them. The event
// table cannot take rows back, so it holds the leading events until their
// run ends: dropped when they were early, written when they were not (so
// its relative time counts from its own first row either way).
#pragma once

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "tools/quemon-slices/delay_road.hpp"
#include "tools/quemon-slices/event_csv.hpp"
#include "tools/quemon-slices/report_event.hpp"
#include "tools/quemon-slices/slicer.hpp"

/// Which events the user asked for: a set of queues and an inclusive window.
struct Selection {
  uint8_t queues = 0xFF;  ///< bit q: queue q
  uint64_t from = 0;
  uint64_t to = UINT64_MAX;
  bool wants(const ReportEvent &ev) const {
    return (queues >> ev.queue & 1) != 0 && ev.time >= from && ev.time <= to;
  }
};

/// Bounds of the window given in seconds after the run's first timestamped
/// event, as clock-count offsets: the first event, or, when the leading
/// run turns out early, the event at the jump. Until then the window is
/// placed after the first event.
struct RelativeBounds {
  bool from = false, to = false;
  uint64_t from_offset = 0, to_offset = 0;
  bool based = false;
  bool lead = true;
  bool lead_any = false;
  uint64_t lead_max = 0;
};

/// The window of 19 time bits that an early event carries.
constexpr uint64_t kEarlyWindow = uint64_t{1} << 19;

/// Leading events held back from the event table: in memory up to a
/// bound, beyond it in an unnamed scratch file, so that a run without any
/// timestamp record (all of it leading) stays within fixed memory.
struct HeldEvents {
  std::vector<ReportEvent> kept;
  FILE *spill = nullptr;  ///< tmpfile() of ReportEvent records, after `kept`
  uint64_t spilled = 0;
};

struct Pipeline {
  Selection selection;
  bool keep_early = false;
  EventCsv *csv = nullptr;  ///< every selected event, when asked for
  bool only_csv = false;    ///< nothing but the table: stop when its reader goes
  Slicer slicer;
  bool leading = true;  ///< still inside a leading run of times below 2^19
  uint64_t lead_max = 0;
  uint64_t lead_counts[kQueues] = {};
  uint64_t left_out[kQueues] = {};  ///< early events left out of the slices
  HeldEvents held;                  ///< leading events the table has not yet had
  uint64_t events = 0;              ///< events seen, selected or not (progress)
  uint64_t selected = 0;            ///< events the selection kept
  /// The run's time span over every event, selected or not, with the
  /// early events left out by the same rule: what a user who selected
  /// nothing is told.
  struct Span {
    bool leading = true;
    uint64_t lead_max = 0;
    uint64_t events = 0;  ///< events within the span
    uint64_t low = UINT64_MAX, high = 0;
  } span;
  bool stop = false;  ///< nothing more to do: the table's reader went away
  /// The queueing delays, when an output needs them (null otherwise). A
  /// capture feeds its frames' snapshots in (delay_frame) and sets
  /// `delay_frames`; report lines carry their counters instead.
  DelayRoad *delays = nullptr;
  bool delay_frames = false;
  RelativeBounds relative;
};

/// Sets up an empty pipeline; with `slice_table` (the slice table is
/// written) each slice keeps the delays of its packets and its counters'
/// lowest values, which only the table shows.
void pipeline_init(Pipeline *p, const Selection &selection, bool keep_early, uint32_t slices,
                   EventCsv *csv, bool only_csv, bool slice_table = false);

/// Takes one event. 0, or -1 with *error when the table cannot be written
/// or the scratch file for held events fails.
int pipeline_event(Pipeline *p, const ReportEvent &ev, std::string *error);

/// After the last event: closes the slices and hands the table the
/// leading events still held (a run that never jumped keeps them). 0, or
/// -1 with *error.
int pipeline_finish(Pipeline *p, std::string *error);

/// Frees what the pipeline holds (the scratch file of held events).
void pipeline_free(Pipeline *p);

// --- Stretches of a capture, analysed side by side and merged in order.

/// What every stretch's pipeline is made from, fixed once the run has
/// settled (pipeline_settled).
struct StretchPlan {
  Selection selection;  ///< with any window in seconds placed
  bool keep_early = false;
  uint32_t slices = 1;
  bool slice_table = false;
  bool delays = false;  ///< the run has a delay road
  uint64_t tracked = 0;
};

/// Whether nothing the run has yet to see can change how an event is
/// judged: the leading run (the pipeline's and the delays') has ended and a
/// window in seconds has been placed. From then on stretches can be
/// analysed on their own.
bool pipeline_settled(const Pipeline &p);

/// The plan of a settled pipeline's stretches.
StretchPlan pipeline_stretch_plan(const Pipeline &p);

/// A pipeline for a stretch, past the leading run, with `road` (set up here
/// as a stretch road when the plan has delays) for its delays and its
/// slices anchored at `anchor` when not null (the run's first slice).
void pipeline_init_stretch(Pipeline *p, const StretchPlan &plan, DelayRoad *road,
                           const uint64_t *anchor);

/// Adds a stretch's pipeline, after its last frame, to the run's: every
/// event of the stretch must lie at or after the run's latest (and at 2^19
/// or later), and its slices be anchored at the run's first slice or the
/// run have none. `saw_frame` and `runner` as for delay_road_merge.
void pipeline_merge(Pipeline *into, Pipeline *from, bool saw_frame,
                    const QueueRunner *runner = nullptr);
