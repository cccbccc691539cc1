#include "tools/quemon-slices/tables.hpp"

#include <stdio.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace {

std::string decimal(unsigned __int128 v) {
  char digits[48];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  std::string s;
  while (n > 0) s += digits[--n];
  return s;
}

std::string number(uint64_t v) {
  return decimal(v);
}

// %.*g of a double, as text.
std::string general(double v, int digits) {
  char text[64];
  snprintf(text, sizeof text, "%.*g", digits, v);
  return text;
}

// One row of a text table, right-aligned in the column widths.
std::string aligned(const std::vector<std::string> &cells, const std::vector<size_t> &widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i != 0) line += "  ";
    line.append(widths[i] - std::min(widths[i], cells[i].size()), ' ');
    line += cells[i];
  }
  return line + "\n";
}

}  // namespace

std::string exact_ratio(unsigned __int128 num, unsigned __int128 den) {
  const unsigned __int128 scaled = (num * 2000000 + den) / (2 * den);
  std::string fraction = decimal(scaled % 1000000);
  return decimal(scaled / 1000000) + "." + std::string(6 - fraction.size(), '0') + fraction;
}

QueueSummary summarize_queue(const Pipeline &p, int q) {
  const Slicer &s = p.slicer;
  const QueueTrack &track = s.queues[q];
  QueueSummary sum;
  sum.queue = q;
  sum.left_out = p.left_out[q];
  if (!track.started) return sum;
  sum.has_events = true;
  sum.first = track.first;
  sum.last = track.last;
  bool any = false;
  for (const SliceCell &c : track.cells) {
    if (!c.touched()) continue;
    for (int k = 0; k < 3; ++k) sum.events[k] += c.events[k];
    sum.counts += c.counts;
    sum.packets_sum += c.packets_sum;
    sum.size_sum += c.size_sum;
    sum.packets_max = any ? std::max(sum.packets_max, c.packets_max) : c.packets_max;
    sum.size_max = any ? std::max(sum.size_max, c.size_max) : c.size_max;
    any = true;
  }
  return sum;
}

std::string slice_table_csv(const Pipeline &p) {
  const Slicer &s = p.slicer;
  std::string out =
      "queue,slice,start,start_rel,width,counts,stores,removes,drops,first,last,"
      "packets_min,packets_mean,packets_max,size_min,size_mean,size_max\n";
  const uint32_t slices = slicer_slices(s);
  const std::string width = number(uint64_t{1} << s.shift);
  for (int q = 0; q < kQueues; ++q) {
    for (uint32_t k = 0; k < slices; ++k) {
      const SliceCell &c = s.queues[q].cells[k];
      if (c.counts == 0) continue;
      const bool events = c.event_count() != 0;
      out += number(static_cast<uint64_t>(q)) + "," + number(k) + "," + number(slice_start(s, k)) +
             "," + number(slice_start(s, k) - s.t0) + "," + width + "," + number(c.counts) + "," +
             number(c.events[0]) + "," + number(c.events[1]) + "," + number(c.events[2]) + "," +
             (events ? number(c.first) : "") + "," + (events ? number(c.last) : "") + "," +
             number(c.packets_min) + "," + exact_ratio(c.packets_sum, c.counts) + "," +
             number(c.packets_max) + "," + number(c.size_min) + "," +
             exact_ratio(c.size_sum, c.counts) + "," + number(c.size_max) + "\n";
    }
  }
  return out;
}

std::string summary_csv(const Pipeline &p, double clock_hz) {
  std::string out =
      "queue,stores,removes,drops,drop_share,drops_per_second,packets_max,packets_mean,"
      "size_max,size_mean,first,last,span,span_seconds,early_left_out\n";
  for (int q = 0; q < kQueues; ++q) {
    if ((p.selection.queues >> q & 1) == 0) continue;
    const QueueSummary s = summarize_queue(p, q);
    out += number(static_cast<uint64_t>(q)) + "," + number(s.events[0]) + "," +
           number(s.events[1]) + "," + number(s.events[2]) + ",";
    if (s.has_events) {
      const uint64_t arrivals = s.events[0] + s.events[2];
      out += (arrivals ? exact_ratio(s.events[2], arrivals) : "") + ",";
      out +=
          (clock_hz > 0
               ? general(
                     static_cast<double>(s.events[2]) * clock_hz / static_cast<double>(s.counts), 9)
               : "") +
          ",";
      out += number(s.packets_max) + "," + exact_ratio(s.packets_sum, s.counts) + "," +
             number(s.size_max) + "," + exact_ratio(s.size_sum, s.counts) + "," + number(s.first) +
             "," + number(s.last) + "," + number(s.last - s.first) + ",";
      out += clock_hz > 0 ? general(static_cast<double>(s.last - s.first) / clock_hz, 9) : "";
    } else {
      out += ",,,,,,,,,";  // ten empty columns
    }
    out += ',';
    out += number(s.left_out);
    out += '\n';
  }
  return out;
}

std::string summary_text(const Pipeline &p, double clock_hz) {
  const bool seconds = clock_hz > 0;
  std::vector<std::vector<std::string>> rows = {
      {"queue", "stores", "removes", "drops", "drop share", seconds ? "drops/s" : "drops/Mcount",
       "packets max", "packets mean", "size max", "size mean",
       seconds ? "span (s)" : "span (counts)"}};
  uint64_t left_out = 0;
  for (int q = 0; q < kQueues; ++q) {
    if ((p.selection.queues >> q & 1) == 0) continue;
    const QueueSummary s = summarize_queue(p, q);
    left_out += s.left_out;
    std::vector<std::string> row = {number(static_cast<uint64_t>(q)), number(s.events[0]),
                                    number(s.events[1]), number(s.events[2])};
    if (s.has_events) {
      const uint64_t arrivals = s.events[0] + s.events[2];
      const double rate = static_cast<double>(s.events[2]) / static_cast<double>(s.counts);
      char share[32] = "-";
      if (arrivals) {
        snprintf(share, sizeof share, "%.2f %%",
                 100.0 * static_cast<double>(s.events[2]) / static_cast<double>(arrivals));
      }
      row.push_back(share);
      row.push_back(general(seconds ? rate * clock_hz : rate * 1e6, 4));
      row.push_back(number(s.packets_max));
      const std::string pm = exact_ratio(s.packets_sum, s.counts);
      row.push_back(pm.substr(0, pm.size() - 4));  // two decimals
      row.push_back(number(s.size_max));
      const std::string sm = exact_ratio(s.size_sum, s.counts);
      row.push_back(sm.substr(0, sm.size() - 4));
      row.push_back(seconds ? general(static_cast<double>(s.last - s.first) / clock_hz, 6)
                            : number(s.last - s.first));
    } else {
      for (int k = 0; k < 7; ++k) row.push_back("-");
    }
    rows.push_back(row);
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto &row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto &row : rows) out += aligned(row, widths);
  if (seconds) {
    out += "Times in seconds at " + general(clock_hz, 9) + " clock counts per second.\n";
  } else {
    out += "Times in clock counts (--clock-hz gives seconds).\n";
  }
  out +=
      "Means are time-weighted, from each queue's first event to the run's last; "
      "the size counter counts half units of the length field.\n";
  if (left_out != 0) {
    out += "Left out: " + number(left_out) +
           " events before the first timestamp record (time below 2^19).\n";
  }
  if (p.slicer.late != 0) {
    out += number(p.slicer.late) +
           " events with a time before an earlier event's were taken at that earlier "
           "event's time.\n";
  }
  return out;
}
