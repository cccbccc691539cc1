// The view when standard output is not a terminal: one plain line per
// queue and interval, as vmstat writes them, for a log.
//
//   time queue packets pkts_max size drops drops/s drop_share p50_delay p99_delay
//
// time is the interval's end in seconds since the start, drops the
// interval's drops, drop_share their share of the interval's arrivals
// ("-" without arrivals). The delays are those of the packets removed in
// the interval, in seconds with a clock rate and in clock counts without,
// in full rather than rounded as on the screen ("-" when none left). Only
// queues that have had an event appear.
#pragma once

#include <stdio.h>

#include "tools/quemon-top/view_state.hpp"

/// The title line, written once at the start.
void plain_log_title(FILE *out);

/// The lines of the latest interval.
void plain_log_interval(FILE *out, const ViewState &v);
