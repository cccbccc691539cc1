#include "tools/quemon-top/plain_log.hpp"

void plain_log_title(FILE *out) {
  fputs("time queue packets pkts_max size drops drops/s drop_share\n", out);
  fflush(out);
}

void plain_log_interval(FILE *out, const ViewState &v) {
  for (int q = 0; q < kViewQueues; ++q) {
    if (!v.last.queues[q].seen) continue;
    const RowFigures r = row_figures(v, q);
    char share[32] = "-";
    if (r.arrivals != 0) {
      snprintf(share, sizeof share, "%.2f%%",
               100.0 * static_cast<double>(r.drops) / static_cast<double>(r.arrivals));
    }
    fprintf(out, "%.1f %d %u %u %u %llu %.6g %s\n", v.elapsed, q, r.packets, r.packets_max, r.size,
            static_cast<unsigned long long>(r.drops),
            v.seconds > 0 ? static_cast<double>(r.drops) / v.seconds : 0.0, share);
  }
  fflush(out);
}
