// A stretch of input on its way from the reader to the counters: its
// events in input order and what else it held. For a capture, each frame
// that gave events also leaves its queue snapshot and where its events
// begin, so the delay matcher can check the counters it follows.
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "tools/quemon-slices/delay_match.hpp"
#include "tools/quemon-slices/report_event.hpp"

/// A decoded frame: its snapshot, and the index of its first event.
struct FrameMark {
  uint32_t first_event = 0;
  DelaySnapshot snapshot;
};

struct EventBatch {
  std::vector<ReportEvent> events;
  std::vector<FrameMark> frame_marks;  ///< captures only, in frame order
  uint64_t lines = 0, refused = 0, frames = 0, empty_frames = 0;
  std::string last_refused;
};
