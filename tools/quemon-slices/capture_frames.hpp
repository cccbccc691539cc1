// One frame of a capture into the pipeline, the delays included: its
// snapshot tells the matching whether events were lost before it, then its
// events follow. The road of the one-thread reading and of every stretch a
// thread analyses alike.
#pragma once

#include <stdint.h>

#include <string>

#include "monitor/decoder.hpp"
#include "tools/quemon-slices/run_pipeline.hpp"

struct FrameFeed {
  Pipeline *pipeline = nullptr;
  LinkLayout layout = kEthernetLayout;
  uint16_t ethertype = 0;
  DecoderTime time;  ///< the decoder's time state, carried from frame to frame
  std::string *error = nullptr;
  bool failed = false;  ///< the pipeline failed: see *error
  /// Usual events go inline into the pipeline (usual_event.hpp); false
  /// sends every event through pipeline_event, for a test to compare.
  bool usual_road = true;
  // What the merge of a stretch needs to know of its frames.
  bool snapshot_seen = false;  ///< a frame the decoder decodes came
  uint32_t first_untimed = 0;  ///< events of the first such frame before its first record
  bool any_event = false;
  uint64_t min_time = UINT64_MAX;  ///< the earliest event's time
};

/// Decodes one frame of `caplen` captured bytes and `len` on the wire into
/// f->pipeline. 0, or -1 when the pipeline failed (f->failed, *f->error).
int feed_frame(FrameFeed *f, const uint8_t *bytes, uint32_t caplen, uint32_t len);
