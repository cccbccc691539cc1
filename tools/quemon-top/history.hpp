// The latest intervals of each queue, for the sparklines: the interval's
// highest packet count and its drops, the oldest first.
#pragma once

#include <stdint.h>

#include <deque>
#include <string>

#include "tools/quemon-top/live_counts.hpp"

/// Intervals the sparklines look back over.
constexpr int kHistory = 60;

struct QueueHistory {
  std::deque<uint64_t> packets;  ///< per interval, its highest packet count
  std::deque<uint64_t> drops;    ///< per interval, its drops
};

struct History {
  QueueHistory queues[kViewQueues];
};

/// Appends one closed interval, forgetting what lies kHistory intervals back.
void history_add(History *h, const IntervalFigures &f);

/// The latest `cells` values as a sparkline of `cells` characters, scaled
/// to their highest: a blank for 0 (and for intervals before the first),
/// then the eight block characters U+2581..U+2588 in UTF-8, or with
/// `unicode` false the ASCII ramp "_.-:=+*#".
std::string sparkline(const std::deque<uint64_t> &values, int cells, bool unicode);
