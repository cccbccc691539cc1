// What one redraw shows, gathered by the drawing thread when it closes an
// interval, and the texts made from it that the terminal view and the
// plain log share.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/quemon-top/columns.hpp"
#include "tools/quemon-top/history.hpp"
#include "tools/quemon-top/input_reader.hpp"
#include "tools/quemon-top/live_counts.hpp"

struct ViewState {
  std::string source;  ///< "standard input" or the file's name
  bool follow = false;
  bool measurable = false;  ///< whether keeping up can be told (a pipe, a followed file)
  double elapsed = 0;       ///< wall seconds since the start
  uint64_t intervals = 0;   ///< intervals closed so far
  double seconds = 0;       ///< the latest interval's length
  IntervalFigures last;     ///< the latest interval
  History history;
  bool kept_up = true;  ///< in the latest interval
  uint64_t behind_intervals = 0;
  InputKind kind = InputKind::kUnknown;
  bool ended = false;
  std::string broken;  ///< why the capture stream broke, if it did
  std::string last_refused;
  Units units;
  std::string clock_from;  ///< where the clock rate came from
  bool paused = false;
};

/// The header: source and state, rates, totals and refusals, board time.
std::vector<std::string> header_lines(const ViewState &v);

/// Queue q's row figures from the latest interval.
RowFigures row_figures(const ViewState &v, int q);

/// The board time since the run's first event: "12.345678 s" with a clock
/// rate, "123456789 counts" without.
std::string board_span(const ViewState &v);
