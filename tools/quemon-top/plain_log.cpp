/*
 * Writes the view as text for a log, a title and then a line per seen queue for each closed
 * interval. The figures come from row_figures, as on the screen, but the delays keep more digits.
 * Fields are separated by single spaces and contain none, so the order in the title and in the row
 * format must stay the same.
 */
#include "tools/quemon-top/plain_log.hpp"

#include <string>

namespace {

std::string full_delay(uint64_t counts, const Units &units) {
  char text[40];
  if (units.clock_hz > 0) {
    // At 50 MHz, 812 counts give "1.624e-05".
    snprintf(text, sizeof text, "%.9g", static_cast<double>(counts) / units.clock_hz);
  } else {
    snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(counts));
  }
  return text;
}

}  // namespace

void plain_log_title(FILE *out) {
  fputs("time queue packets pkts_max size drops drops/s drop_share p50_delay p99_delay\n", out);
  fflush(out);
}

void plain_log_interval(FILE *out, const ViewState &v) {
  for (int q = 0; q < kViewQueues; ++q) {
    if (!v.last.queues[q].seen) continue;
    const RowFigures r = row_figures(v, q);
    char share[32] = "-";
    // Without arrivals the share stays "-", which also avoids dividing by zero; 1 drop in 3
    // arrivals gives "33.33%".
    if (r.arrivals != 0) {
      snprintf(share, sizeof share, "%.2f%%",
               100.0 * static_cast<double>(r.drops) / static_cast<double>(r.arrivals));
    }
    const std::string p50 = r.delayed == 0 ? "-" : full_delay(r.delay_p50, v.units);
    const std::string p99 = r.delayed == 0 ? "-" : full_delay(r.delay_p99, v.units);
    fprintf(out, "%.1f %d %u %u %u %llu %.6g %s %s %s\n", v.elapsed, q, r.packets, r.packets_max,
            r.size, static_cast<unsigned long long>(r.drops),
            v.seconds > 0 ? static_cast<double>(r.drops) / v.seconds : 0.0, share, p50.c_str(),
            p99.c_str());
  }
  // Output to a file or pipe is buffered in blocks, so without this the lines would show up late.
  fflush(out);
}
