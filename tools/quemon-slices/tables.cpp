/*
 * Turns a finished pipeline run into text: CSV tables of slices, per-queue totals and delay
 * distributions, and an aligned summary for reading. summarize_queue folds a queue's slice cells
 * into one record, which both the CSV and the text summary format; the delay figures come instead
 * from the histograms and match counts under p.delays, a pointer that may be null. A clock_hz
 * above zero switches times from clock counts to seconds, and with them the column names. The
 * pipeline is only read here, so the tables can be made in any order once the run is over.
 */
#include "tools/quemon-slices/tables.hpp"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <charconv>
#include <vector>

namespace {

// Written by hand because the standard library's to_string has no 128-bit overload. The largest
// value, 2^128 - 1, has 39 digits, so 48 places are enough.
std::string decimal(unsigned __int128 v) {
  char digits[48];
  int n = 0;
  // The body runs before the test so that zero still yields one digit, "0".
  do {
    digits[n++] = static_cast<char>('0' + static_cast<int>(v % 10));
    v /= 10;
  } while (v != 0);
  // The digits were produced lowest first, so they are read back from the end: 305 is held as 5,
  // 0, 3.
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
    // The subtraction is unsigned; taking the smaller of the two sizes makes the padding zero,
    // rather than a huge number, for a cell wider than its column.
    line.append(widths[i] - std::min(widths[i], cells[i].size()), ' ');
    line += cells[i];
  }
  return line + "\n";
}

// A delay in the output's unit: clock counts, or seconds with a rate.
std::string delay_value(uint64_t counts, double clock_hz) {
  return clock_hz > 0 ? general(static_cast<double>(counts) / clock_hz, 9) : number(counts);
}

// The mean of a histogram's delays: exact with six decimals in clock
// counts, or in seconds with a rate.
std::string delay_mean(const DelayHistogram &h, double clock_hz) {
  // Both branches divide by h.count, so callers test that the histogram is not empty first.
  if (clock_hz > 0) {
    return general(static_cast<double>(h.sum) / static_cast<double>(h.count) / clock_hz, 9);
  }
  return exact_ratio(h.sum, h.count);
}

// The order is that of the p50, p90, p99 and p99.9 headers in summary_csv and delay_text. Another
// entry here needs another header in both, and one more empty cell for queues without matches.
const double kSummaryQuantiles[4] = {0.5, 0.9, 0.99, 0.999};

// Lives as long as the program because delay_counts_of hands out a reference to it when the run
// matched no delays.
const DelayCounts kNoCounts{};

const DelayCounts &delay_counts_of(const Pipeline &p, int q) {
  return p.delays != nullptr ? p.delays->matcher.queues[q].counts : kNoCounts;
}

}  // namespace

std::string exact_ratio(unsigned __int128 num, unsigned __int128 den) {
  // Scales to millionths in integers, where adding den before dividing by 2 * den rounds a half
  // up. For 2 / 3 this is (4000000 + 3) / 6 = 666667, printed as "0.666667". The product num *
  // 2000000 must fit in 128 bits, which holds for num below about 2^107, and den must not be zero.
  const unsigned __int128 scaled = (num * 2000000 + den) / (2 * den);
  std::string fraction = decimal(scaled % 1000000);
  // The fraction loses its leading zeros as a number, so they are put back: 1 / 16 scales to
  // 62500, five digits, and becomes "0.062500". Callers that cut the last four characters rely on
  // there being exactly six decimals.
  return decimal(scaled / 1000000) + "." + std::string(6 - fraction.size(), '0') + fraction;
}

// Sums are added across cells and maxima taken over them, so a mean over the whole run is a sum
// divided by counts, weighted by time and not an average of slice means.
QueueSummary summarize_queue(const Pipeline &p, int q) {
  const Slicer &s = p.slicer;
  const QueueTrack &track = s.queues[q];
  QueueSummary sum;
  sum.queue = q;
  // Set before the early return, so a queue whose events were all left out still reports how many
  // there were.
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
      "packets_min,packets_mean,packets_max,size_min,size_mean,size_max,"
      "delay_p50,delay_p99,delay_max\n";
  const uint32_t slices = slicer_slices(s);
  const std::string width = number(uint64_t{1} << s.shift);
  for (int q = 0; q < kQueues; ++q) {
    for (uint32_t k = 0; k < slices; ++k) {
      const SliceCell &c = s.queues[q].cells[k];
      // A cell without clock counts has no value to show, and skipping it also keeps the divisions
      // by c.counts below from dividing by zero.
      if (c.counts == 0) continue;
      // A queue can hold its value through a slice without any event of its own; such a row is
      // still written, with first and last empty.
      const bool events = c.event_count() != 0;
      out += number(static_cast<uint64_t>(q)) + "," + number(k) + "," + number(slice_start(s, k)) +
             "," + number(slice_start(s, k) - s.t0) + "," + width + "," + number(c.counts) + "," +
             number(c.events[0]) + "," + number(c.events[1]) + "," + number(c.events[2]) + "," +
             (events ? number(c.first) : "") + "," + (events ? number(c.last) : "") + "," +
             number(c.packets_min) + "," + exact_ratio(c.packets_sum, c.counts) + "," +
             number(c.packets_max) + "," + number(c.size_min) + "," +
             exact_ratio(c.size_sum, c.counts) + "," + number(c.size_max) + ",";
      // The per-slice histograms are looked up only when the slicer was told to keep them;
      // otherwise the delay columns stay empty.
      const SliceDelays *h = s.keep_delays ? &s.delays[q][k] : nullptr;
      if (h != nullptr && h->count != 0) {
        out += number(slice_delays_quantile(*h, 0.5)) + "," +
               number(slice_delays_quantile(*h, 0.99)) + "," + number(h->max);
      } else {
        // The comma after size_max is already written, so two more make three empty columns.
        out += ",,";
      }
      out += "\n";
    }
  }
  return out;
}

std::string summary_csv(const Pipeline &p, double clock_hz) {
  std::string out =
      "queue,stores,removes,drops,drop_share,drops_per_second,packets_max,packets_mean,"
      "size_max,size_mean,first,last,span,span_seconds,early_left_out,matched," +
      std::string(clock_hz > 0
                      ? "delay_mean_seconds,delay_p50_seconds,delay_p90_seconds,"
                        "delay_p99_seconds,delay_p99_9_seconds,delay_max_seconds,"
                      : "delay_mean,delay_p50,delay_p90,delay_p99,delay_p99_9,delay_max,") +
      "stored_before,after_loss,empty_removes,still_queued,length_mismatches,restarts,"
      "untracked\n";
  for (int q = 0; q < kQueues; ++q) {
    // The selection is a bit mask with one bit per queue; the shift binds tighter than the &, so
    // this tests bit q.
    if ((p.selection.queues >> q & 1) == 0) continue;
    const QueueSummary s = summarize_queue(p, q);
    out += number(static_cast<uint64_t>(q)) + "," + number(s.events[0]) + "," +
           number(s.events[1]) + "," + number(s.events[2]) + ",";
    if (s.has_events) {
      // Arrivals are stores plus drops. A queue seen only through removes has none, and its share
      // is left empty rather than divided by zero.
      const uint64_t arrivals = s.events[0] + s.events[2];
      out += (arrivals ? exact_ratio(s.events[2], arrivals) : "") + ",";
      // Drops over counts / clock_hz seconds: 3 drops in 2000000 counts at 1 MHz are 1.5 per
      // second. The time runs to the end of the run, unlike span, which stops at the queue's last
      // event.
      out +=
          (clock_hz > 0
               ? general(
                     static_cast<double>(s.events[2]) * clock_hz / static_cast<double>(s.counts), 9)
               : "") +
          ",";
      out += number(s.packets_max) + "," + exact_ratio(s.packets_sum, s.counts) + "," +
             number(s.size_max) + "," + exact_ratio(s.size_sum, s.counts) + "," + number(s.first) +
             "," + number(s.last) + "," + number(s.last - s.first) + ",";
      // No comma follows here or in the empty branch; the one after the branches serves both,
      // which keeps early_left_out in its column.
      out += clock_hz > 0 ? general(static_cast<double>(s.last - s.first) / clock_hz, 9) : "";
    } else {
      out += ",,,,,,,,,";  // ten empty columns
    }
    out += ',';
    out += number(s.left_out);
    const DelayCounts &c = delay_counts_of(p, q);
    out += "," + number(c.matched) + ",";
    const DelayHistogram *h = p.delays != nullptr ? &p.delays->summary[q] : nullptr;
    // Tested apart from the match counts, as a queue can have counts to show while its histogram
    // is empty.
    if (h != nullptr && h->count != 0) {
      out += delay_mean(*h, clock_hz);
      for (double quantile : kSummaryQuantiles) {
        out += "," + delay_value(delay_histogram_quantile(*h, quantile), clock_hz);
      }
      out += "," + delay_value(h->max, clock_hz);
    } else {
      out += ",,,,,";  // six empty columns
    }
    out += "," + number(c.stored_before) + "," + number(c.after_loss) + "," +
           number(c.empty_removes) + "," + number(c.still_queued) + "," + number(c.mismatches) +
           "," + number(c.loss_restarts + c.time_restarts) + "," + number(c.untracked);
    out += '\n';
  }
  return out;
}

namespace {

// The delay block of the text summary: one row per selected queue.
std::string delay_text(const Pipeline &p, double clock_hz) {
  const bool seconds = clock_hz > 0;
  const char *unit = seconds ? " (s)" : "";
  std::vector<std::vector<std::string>> rows = {
      {"queue", "matched", std::string("mean") + unit, "p50", "p90", "p99", "p99.9",
       std::string("max") + unit, "stored before", "after loss", "empty removes", "still queued",
       "length mismatches"}};
  // Gathers only the four counts that the notes below the table use; its other fields are not
  // totals.
  DelayCounts total;
  for (int q = 0; q < kQueues; ++q) {
    if ((p.selection.queues >> q & 1) == 0) continue;
    const DelayCounts &c = delay_counts_of(p, q);
    const DelayHistogram &h = p.delays->summary[q];
    std::vector<std::string> row = {number(static_cast<uint64_t>(q)), number(c.matched)};
    if (h.count != 0) {
      const std::string mean = delay_mean(h, clock_hz);
      // Two decimals of clock counts; seconds as computed.
      row.push_back(seconds ? general(strtod(mean.c_str(), nullptr), 6)
                            : mean.substr(0, mean.size() - 4));
      for (double quantile : kSummaryQuantiles) {
        const uint64_t v = delay_histogram_quantile(h, quantile);
        row.push_back(seconds ? general(static_cast<double>(v) / clock_hz, 6) : number(v));
      }
      row.push_back(seconds ? general(static_cast<double>(h.max) / clock_hz, 6) : number(h.max));
    } else {
      // Six dashes stand for the mean, the four quantiles and the maximum, keeping the row as long
      // as the header.
      for (int k = 0; k < 6; ++k) row.push_back("-");
    }
    for (uint64_t n :
         {c.stored_before, c.after_loss, c.empty_removes, c.still_queued, c.mismatches}) {
      row.push_back(number(n));
    }
    total.mismatches += c.mismatches;
    total.loss_restarts += c.loss_restarts;
    total.time_restarts += c.time_restarts;
    total.untracked += c.untracked;
    rows.push_back(row);
  }
  // Sized by the header row, so no row may have more cells than it: here 2 + 6 + 5 = 13.
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto &row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out = "\nQueueing delay, from each remove back to its store";
  out += seconds ? " (seconds):\n" : " (clock counts):\n";
  for (const auto &row : rows) out += aligned(row, widths);
  out +=
      "Percentiles within 0.05 % (a log-linear histogram); mean and max are exact. Delays of "
      "the packets removed in the selection; the counts cover the whole run.\n";
  if (total.loss_restarts + total.time_restarts != 0) {
    out += "Matching restarted " + number(total.loss_restarts) + " times after lost events and " +
           number(total.time_restarts) + " times after a time stepping back.\n";
  }
  if (total.untracked != 0) {
    out += number(total.untracked) +
           " removes of packets stored behind more than 2^21 queued ones were not matched.\n";
  }
  if (total.mismatches != 0) {
    out += "WARNING: " + number(total.mismatches) +
           " matched removes carry another length than their store: a queue did not work "
           "first in, first out, so its delays are not to be trusted.\n";
  }
  return out;
}

}  // namespace

std::string clock_note(double clock_hz, const std::string &clock_from) {
  if (clock_hz <= 0) return "Clock rate: none (times in clock counts; --clock-hz gives seconds).\n";
  char rate[64];
  // Whole rates are printed in full, since nine significant digits would turn 1562500000 into
  // 1.5625e+09. The bound keeps the plain form to 15 digits, and larger or fractional rates take
  // the short form.
  if (clock_hz == floor(clock_hz) && clock_hz < 1e15) {
    snprintf(rate, sizeof rate, "%.0f", clock_hz);
  } else {
    snprintf(rate, sizeof rate, "%.9g", clock_hz);
  }
  return std::string("Clock rate: ") + rate + " Hz (from " + clock_from + ").\n";
}

std::string summary_text(const Pipeline &p, double clock_hz, const std::string &clock_from) {
  const bool seconds = clock_hz > 0;
  std::vector<std::vector<std::string>> rows = {
      {"queue", "stores", "removes", "drops", "drop share", seconds ? "drops/s" : "drops/Mcount",
       "packets max", "packets mean", "size max", "size mean",
       seconds ? "span (s)" : "span (counts)"}};
  uint64_t left_out = 0;
  for (int q = 0; q < kQueues; ++q) {
    if ((p.selection.queues >> q & 1) == 0) continue;
    const QueueSummary s = summarize_queue(p, q);
    // Counted before the has_events test, so the note below includes early events of queues that
    // show only dashes.
    left_out += s.left_out;
    std::vector<std::string> row = {number(static_cast<uint64_t>(q)), number(s.events[0]),
                                    number(s.events[1]), number(s.events[2])};
    if (s.has_events) {
      const uint64_t arrivals = s.events[0] + s.events[2];
      const double rate = static_cast<double>(s.events[2]) / static_cast<double>(s.counts);
      // Stays a dash when nothing arrived, as with a queue that only had removes.
      char share[32] = "-";
      if (arrivals) {
        snprintf(share, sizeof share, "%.2f %%",
                 100.0 * static_cast<double>(s.events[2]) / static_cast<double>(arrivals));
      }
      row.push_back(share);
      // Without a clock rate the figure is per million clock counts: 3 drops in 2000000 counts
      // give 1.5.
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
      // Seven dashes after the four cells already there match the eleven headers.
      for (int k = 0; k < 7; ++k) row.push_back("-");
    }
    rows.push_back(row);
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto &row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out = clock_note(clock_hz, clock_from);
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
  if (p.delays != nullptr) out += delay_text(p, clock_hz);
  return out;
}

std::string delay_cdf_csv(const Pipeline &p, double clock_hz) {
  // 511 crossings and the maximum: at most 512 points a queue.
  constexpr uint64_t kPoints = 511;
  std::string out = clock_hz > 0 ? "queue,delay_seconds,fraction\n" : "queue,delay,fraction\n";
  // A run without matching still gives a valid CSV, made of the header alone.
  if (p.delays == nullptr) return out;
  DelayHistogram all;
  // Has to come before the merges below, which add each selected queue's histogram into this one.
  delay_histogram_init(&all);
  const auto put = [&](const std::string &name, const DelayHistogram &h) {
    for (const DelayCdfPoint &pt : delay_histogram_cdf(h, kPoints)) {
      out += name + "," + delay_value(pt.delay, clock_hz) + "," +
             (pt.below == h.count
                  ? std::string("1")
                  : general(static_cast<double>(pt.below) / static_cast<double>(h.count), 9)) +
             "\n";
    }
  };
  for (int q = 0; q < kQueues; ++q) {
    if ((p.selection.queues >> q & 1) == 0) continue;
    put(number(static_cast<uint64_t>(q)), p.delays->summary[q]);
    delay_histogram_merge(&all, p.delays->summary[q]);
  }
  // Drawn from the merged histogram, so queues with more matches weigh more; the points of the
  // separate curves could not simply be averaged.
  put("all", all);
  return out;
}
