/*
 * Makes the texts and row figures that the views show out of a ViewState, without changing it.
 * header_lines builds the screen's header with the help of rate, status_of and board_span, while
 * row_figures gathers one queue's numbers for both the screen and the plain log. The state may
 * still be untouched, as the screen is drawn once before the first interval closes, so zero
 * lengths and an unknown input kind have to give sensible text.
 */
#include "tools/quemon-top/view_state.hpp"

#include <stdio.h>

namespace {

std::string rate(uint64_t n, double seconds) {
  // The length is 0 until the first interval closes, and the rate then shows as 0.
  return short_number(seconds > 0 ? static_cast<double>(n) / seconds : 0);
}

// The first state that applies wins, so a pause hides whether the input keeps up, and kept_up
// counts only where it can be measured.
std::string status_of(const ViewState &v) {
  if (v.ended) return "input ended";
  if (v.paused) return "paused (space resumes)";
  if (!v.measurable) return "reading a file";
  return v.kept_up ? "keeping up" : "BEHIND: the input is waiting for the view";
}

}  // namespace

std::string board_span(const ViewState &v) {
  // The times are unsigned: without the comparison, a latest time below the first would wrap to a
  // huge span.
  const uint64_t span = v.last.any_time && v.last.latest_time > v.last.first_time
                            ? v.last.latest_time - v.last.first_time
                            : 0;
  char text[64];
  if (v.units.clock_hz > 0) {
    // 250000000 counts at 125 MHz give "2.000000 s".
    snprintf(text, sizeof text, "%.6f s", static_cast<double>(span) / v.units.clock_hz);
  } else {
    snprintf(text, sizeof text, "%llu counts", static_cast<unsigned long long>(span));
  }
  return text;
}

std::vector<std::string> header_lines(const ViewState &v) {
  std::vector<std::string> lines;
  // snprintf cuts a longer line, such as one with a very long file name, instead of overrunning
  // the buffer.
  char text[512];
  const char *kind = v.kind == InputKind::kCapture ? "capture"
                     : v.kind == InputKind::kLines ? "report lines"
                                                   : "waiting for input";
  snprintf(text, sizeof text, "quemon-top  %s%s (%s)  elapsed %.0f s  interval %llu  %s",
           v.source.c_str(), v.follow ? ", followed" : "", kind, v.elapsed,
           static_cast<unsigned long long>(v.intervals), status_of(v).c_str());
  lines.push_back(text);
  // Report lines carry no frame count to show, so the rate is a dash rather than a misleading 0.
  const std::string frames =
      v.kind == InputKind::kCapture ? rate(v.last.frames, v.seconds) : std::string("-");
  snprintf(text, sizeof text, "events/s %s  frames/s %s  events %llu  drops %llu",
           rate(v.last.events, v.seconds).c_str(), frames.c_str(),
           static_cast<unsigned long long>(v.last.total_events),
           static_cast<unsigned long long>(v.last.total_drops));
  lines.push_back(text);
  std::string refused;
  if (v.kind == InputKind::kCapture) {
    refused = "frames " + std::to_string(v.last.total_frames) + ", without events " +
              std::to_string(v.last.empty_frames);
    // An input of unknown kind takes the other branch and is shown with line counts.
    refused += v.broken.empty() ? "  stream whole" : "  stream broken: " + v.broken;
  } else {
    refused = "lines " + std::to_string(v.last.total_lines) + ", refused " +
              std::to_string(v.last.refused_lines);
    if (!v.last_refused.empty()) refused += " (latest " + v.last_refused + ")";
  }
  lines.push_back(refused);
  std::string clock = "board time " + board_span(v);
  if (v.units.clock_hz > 0) {
    snprintf(text, sizeof text, " at %.9g Hz (%s)", v.units.clock_hz, v.clock_from.c_str());
    clock += text;
  } else {
    clock += " (--clock-hz gives seconds)";
  }
  if (v.behind_intervals != 0) {
    clock += "  behind in " + std::to_string(v.behind_intervals) + " intervals";
  }
  lines.push_back(clock);
  return lines;
}

// q indexes the arrays unchecked, so it must be from 0 to kViewQueues - 1.
RowFigures row_figures(const ViewState &v, int q) {
  const QueueLive &live = v.last.queues[q];
  RowFigures r;
  r.queue = q;
  r.packets = live.packets;
  r.packets_max = live.packets_max;
  r.size = live.size;
  r.drops = live.drops;
  // A dropped packet is not among the stores, so it is added to get all arrivals: 2 stores and 1
  // drop make 3, a drop share of a third.
  r.arrivals = live.stores + live.drops;
  r.seconds = v.seconds;
  // When this is 0 the percentiles mean nothing, and the plain log prints "-" for them.
  r.delayed = v.last.delays[q].matched;
  r.delay_p50 = v.last.delays[q].p50;
  r.delay_p99 = v.last.delays[q].p99;
  return r;
}
