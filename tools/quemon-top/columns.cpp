/*
 * Turns one row of figures into fixed-width text and decides what fits on a line of a given width.
 * A table pairs each column's title, width and rank with the function that formats its cell;
 * fit_row() picks columns by index into that table, and title_line() and row_cells() then walk the
 * same layout, so titles and cells line up only if all of them get the same table and layout.
 * Sparklines are only given room here, not drawn.
 */
#include "tools/quemon-top/columns.hpp"

#include <stdio.h>

#include <algorithm>

namespace {

std::string cell_queue(const RowFigures &r, const Units &) {
  return std::to_string(r.queue);
}
std::string cell_packets(const RowFigures &r, const Units &) {
  return std::to_string(r.packets);
}
std::string cell_packets_max(const RowFigures &r, const Units &) {
  return std::to_string(r.packets_max);
}
std::string cell_size(const RowFigures &r, const Units &) {
  return std::to_string(r.size);
}
// An interval of no length gives a rate of 0 instead of dividing by zero.
std::string cell_drop_rate(const RowFigures &r, const Units &) {
  return short_number(r.seconds > 0 ? static_cast<double>(r.drops) / r.seconds : 0);
}
// With no arrivals there is no share to give; 3 drops in 1200 arrivals print as "0.25 %".
std::string cell_drop_share(const RowFigures &r, const Units &) {
  if (r.arrivals == 0) return "-";
  char text[32];
  snprintf(text, sizeof text, "%.2f %%",
           100.0 * static_cast<double>(r.drops) / static_cast<double>(r.arrivals));
  return text;
}

// The delays: "-" for an interval in which no packet with a known store left.
std::string cell_delay_p50(const RowFigures &r, const Units &u) {
  return r.delayed == 0 ? "-" : delay_text(r.delay_p50, u);
}
std::string cell_delay_p99(const RowFigures &r, const Units &u) {
  return r.delayed == 0 ? "-" : delay_text(r.delay_p99, u);
}

// Text longer than the column keeps its first characters, so the columns after it stay in line.
// The width must not be negative, as it is cast to size_t.
std::string right_aligned(const std::string &text, int width) {
  const size_t w = static_cast<size_t>(width);
  if (text.size() >= w) return text.substr(0, w);
  return std::string(w - text.size(), ' ') + text;
}

// The extra cell is the blank before the sparkline; one left out takes no blank either.
int spark_cells(int intervals) {
  return intervals > 0 ? intervals + 1 : 0;
}

}  // namespace

// Each entry is title, width, rank, cell function. Layouts hold positions in this list, and its
// order is the order on screen.
const std::vector<Column> &view_columns() {
  static const std::vector<Column> kColumns = {
      {"queue", 5, 100, cell_queue},          {"packets", 10, 90, cell_packets},
      {"pkts max", 10, 70, cell_packets_max}, {"size", 10, 50, cell_size},
      {"drops/s", 8, 80, cell_drop_rate},     {"drop share", 10, 60, cell_drop_share},
      {"p50 delay", 9, 55, cell_delay_p50},   {"p99 delay", 9, 65, cell_delay_p99},
  };
  return kColumns;
}

int row_width(const std::vector<Column> &columns, const RowLayout &layout) {
  int w = 0;
  for (size_t i = 0; i < layout.columns.size(); ++i) {
    w += (i != 0 ? 1 : 0) + columns[static_cast<size_t>(layout.columns[i])].width;
  }
  return w + spark_cells(layout.packet_spark) + spark_cells(layout.drop_spark);
}

RowLayout fit_row(const std::vector<Column> &columns, int width, int history) {
  RowLayout layout;
  for (size_t i = 0; i < columns.size(); ++i) layout.columns.push_back(static_cast<int>(i));
  const int base = row_width(columns, layout);
  // Both sparklines share what the columns leave, each with a blank before it.
  const int spare = width - base;
  // For example, all eight columns take 78 cells with their blanks; a width of 120 leaves 42, so
  // each line gets 20 intervals plus its blank, or fewer if the history is shorter.
  const int each = std::min(history, spare / 2 - 1);
  if (each >= kLeastSpark) {
    layout.packet_spark = each;
    layout.drop_spark = each;
    return layout;
  }
  // No room for two: the packets' line takes all the spare cells but its blank, and the drops'
  // line goes.
  const int one = std::min(history, spare - 1);
  if (one >= kLeastSpark) {
    layout.packet_spark = one;
    return layout;
  }
  // Then the columns, the lowest rank first; the highest stays in any case.
  while (layout.columns.size() > 1 && row_width(columns, layout) > width) {
    // At a width of 70 the full 78 cells lose "size" (rank 50) and its blank, and the remaining 67
    // fit.
    auto lowest = std::min_element(layout.columns.begin(), layout.columns.end(), [&](int a, int b) {
      return columns[static_cast<size_t>(a)].rank < columns[static_cast<size_t>(b)].rank;
    });
    layout.columns.erase(lowest);
  }
  return layout;
}

std::string title_line(const std::vector<Column> &columns, const RowLayout &layout) {
  std::string line;
  for (size_t i = 0; i < layout.columns.size(); ++i) {
    const Column &c = columns[static_cast<size_t>(layout.columns[i])];
    if (i != 0) line += ' ';
    line += right_aligned(c.title, c.width);
  }
  return line;
}

std::string row_cells(const std::vector<Column> &columns, const RowLayout &layout,
                      const RowFigures &row, const Units &units) {
  std::string line;
  for (size_t i = 0; i < layout.columns.size(); ++i) {
    const Column &c = columns[static_cast<size_t>(layout.columns[i])];
    if (i != 0) line += ' ';
    line += right_aligned(c.cell(row, units), c.width);
  }
  return line;
}

std::string short_number(double v) {
  char text[32];
  if (v < 0) v = 0;
  if (v < 100) {
    snprintf(text, sizeof text,
             v == static_cast<double>(static_cast<uint64_t>(v)) ? "%.0f" : "%.1f", v);
  } else if (v < 1e4) {
    snprintf(text, sizeof text, "%.0f", v);
  } else if (v < 1e6) {
    snprintf(text, sizeof text, "%.1fk", v / 1e3);
  } else if (v < 1e9) {
    snprintf(text, sizeof text, "%.2fM", v / 1e6);
  } else {
    snprintf(text, sizeof text, "%.2fG", v / 1e9);
  }
  return text;
}

std::string short_seconds(double seconds) {
  char text[32];
  // Written as a negation so that NaN also ends here, along with zero and negatives.
  if (!(seconds > 0)) return "0 s";
  // Each unit while three digits round below 1000 in it ("999.7 us" would
  // otherwise print as "1e+03 us").
  static const struct {
    double scale;
    const char *unit;
  } kUnits[] = {{1e9, "ns"}, {1e6, "us"}, {1e3, "ms"}, {1, "s"}};
  for (const auto &u : kUnits) {
    if (seconds * u.scale < 999.5) {
      snprintf(text, sizeof text, "%.3g %s", seconds * u.scale, u.unit);
      return text;
    }
  }
  snprintf(text, sizeof text, "%.0f s", seconds);
  return text;
}

// Without a known clock rate the raw count is shown, with no unit; 250 counts at 1 MHz give "250
// us".
std::string delay_text(uint64_t counts, const Units &units) {
  if (units.clock_hz > 0) return short_seconds(static_cast<double>(counts) / units.clock_hz);
  return short_number(static_cast<double>(counts));
}
