// The queue rows' columns, as one table: each column has a title, a
// width, a rank that says how long it stays when the window is narrow, and
// the function that writes its cell. A new column (the queueing delays,
// for one) is one more entry in view_columns() and, when it needs figures
// of its own, one more field in RowFigures.
//
// A row is the columns, then a sparkline of the packet count and one of
// the drops over the latest intervals. A window too narrow for all of it
// loses the drops' sparkline first, then the packets', then columns from
// the lowest rank up; a row never wraps.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

/// One queue in one interval, as its row shows it.
struct RowFigures {
  int queue = 0;
  uint32_t packets = 0;      ///< now
  uint32_t packets_max = 0;  ///< the interval's highest
  uint32_t size = 0;         ///< now
  uint64_t drops = 0;        ///< in the interval
  uint64_t arrivals = 0;     ///< stores and drops in the interval
  double seconds = 1;        ///< the interval's length
  uint64_t delayed = 0;      ///< packets removed in the interval with a known delay
  uint64_t delay_p50 = 0;    ///< their median delay, clock counts
  uint64_t delay_p99 = 0;
};

/// How times are written: seconds at clock_hz, clock counts when it is 0.
struct Units {
  double clock_hz = 0;
};

struct Column {
  const char *title;
  int width;  ///< cells are right-aligned in it, and cut to it
  int rank;   ///< in a narrow window, lower ranks are dropped first
  std::string (*cell)(const RowFigures &row, const Units &units);
};

/// The columns in the order they are shown.
const std::vector<Column> &view_columns();

/// Fewest intervals a sparkline shows; a narrower one is dropped.
constexpr int kLeastSpark = 10;

/// What of a row fits in a window.
struct RowLayout {
  std::vector<int> columns;  ///< indices into the column table, in its order
  int packet_spark = 0;      ///< intervals the packets' sparkline shows, 0: none
  int drop_spark = 0;        ///< the same for the drops
};

/// The widest row of `columns` that fits in `width` cells, with sparklines
/// of at most `history` intervals.
RowLayout fit_row(const std::vector<Column> &columns, int width, int history);

/// Cells a row of this layout takes: columns and sparklines with one blank
/// between neighbours.
int row_width(const std::vector<Column> &columns, const RowLayout &layout);

/// The column titles of a layout, aligned as its rows.
std::string title_line(const std::vector<Column> &columns, const RowLayout &layout);

/// The columns of one row (without the sparklines).
std::string row_cells(const std::vector<Column> &columns, const RowLayout &layout,
                      const RowFigures &row, const Units &units);

/// A count or rate in at most six characters: "812", "12.3", "45.6k", "1.23M".
std::string short_number(double v);

/// A time in seconds as three digits and a unit: "812 ns", "12.3 us",
/// "1.23 ms", "512 ms", "12.3 s"; from 999.5 s on whole seconds, "1234 s".
std::string short_seconds(double seconds);

/// A delay as the view writes it: seconds at units.clock_hz, clock counts
/// (short_number) without.
std::string delay_text(uint64_t counts, const Units &units);
