// The small tables a run comes down to: the slices of every queue, and the
// per-queue summary a paper's table needs.
//
// Slice table (CSV), one row per queue and slice in which the queue had a
// value, queue by queue in time order:
//
//   queue,slice,start,start_rel,width,counts,stores,removes,drops,first,last,
//   packets_min,packets_mean,packets_max,size_min,size_mean,size_max,
//   delay_p50,delay_p99,delay_max
//
// start is the slice's first clock count, start_rel the same from the run's
// first event, width the slice width and counts how many of its clock
// counts the queue had a value at (fewer than width in the queue's first
// slice and in the run's last). first and last are the slice's first and
// last event times, empty when the queue had no event in it. Means are
// time-weighted over those counts, exact to the sixth decimal (rounded
// half up). The delay columns, in clock counts, are those of the packets
// the queue removed in the slice (empty when none): the maximum exact, the
// percentiles from the slice's histogram (kSliceDelaySubBits).
#pragma once

#include <stdint.h>

#include <string>

#include "tools/quemon-slices/run_pipeline.hpp"

/// One queue over the whole run (its first event to the run's last).
struct QueueSummary {
  int queue = 0;
  uint64_t events[3] = {};  ///< stores, removes, drops
  uint64_t left_out = 0;    ///< early events not counted
  bool has_events = false;
  uint64_t first = 0, last = 0;
  uint64_t counts = 0;  ///< clock counts from its first event to the run's last, inclusive
  uint32_t packets_max = 0, size_max = 0;
  unsigned __int128 packets_sum = 0, size_sum = 0;
};

/// The summary of queue q, from the finished pipeline.
QueueSummary summarize_queue(const Pipeline &p, int q);

/// num / den (den > 0) with six decimals, rounded half up: "12.345679".
std::string exact_ratio(unsigned __int128 num, unsigned __int128 den);

/// The slice table, header first.
std::string slice_table_csv(const Pipeline &p);

/// The summary as CSV, one row per selected queue, with or without events:
///
///   queue,stores,removes,drops,drop_share,drops_per_second,packets_max,
///   packets_mean,size_max,size_mean,first,last,span,span_seconds,early_left_out,
///   matched,delay_mean,delay_p50,delay_p90,delay_p99,delay_p99_9,delay_max,
///   stored_before,after_loss,empty_removes,still_queued,length_mismatches,
///   restarts,untracked
///
/// The delay columns are in clock counts, or in seconds with a rate (their
/// names then end in _seconds); they are empty for a queue without a
/// matched packet in the selection.
/// drop_share is drops / (stores + drops), the share of arriving packets
/// the queue dropped; span is last - first. The per-second columns are
/// empty without a clock rate (clock_hz 0), and every column after drops
/// except early_left_out is empty for a queue without events.
std::string summary_csv(const Pipeline &p, double clock_hz);

/// The line that says which clock rate a text output used, and where it
/// came from ("--clock-hz", "QUEMON_CLOCK_HZ").
std::string clock_note(double clock_hz, const std::string &clock_from);

/// The summary as an aligned text table, the clock rate first, with notes
/// on the time unit, on early events left out and on events taken at a
/// later time; then the queueing delays per queue (when the pipeline
/// matched them) and what became of the removes that were not matched.
std::string summary_text(const Pipeline &p, double clock_hz, const std::string &clock_from);

/// The delay distributions as CSV for drawing, about 512 points per
/// selected queue with matches and the same for all of them together
/// (queue "all"):
///
///   queue,delay,fraction          (delay_seconds with a clock rate)
///
/// fraction is the share of the queue's delays at or below delay.
std::string delay_cdf_csv(const Pipeline &p, double clock_hz);
