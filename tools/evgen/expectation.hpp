// evgen: the report lines a correct quemon prints for the frames the model
// made, worked out from the model's items and snapshots, never by decoding
// frame bytes.
//
// The rules a correct decoder follows, and so the expectation:
//  - a frame counts only if its EtherType is the one quemon is told and at
//    least 14 bytes of it were captured; a matching frame with fewer than
//    112 captured bytes (no whole snapshot) is skipped;
//  - the counters start from the frame's snapshot (the board's true
//    counters); a store adds 1 and 2 x length, a remove takes 1 (a count of
//    0 stays 0) and 2 x length (set to 0 when 2 x length is larger), a drop
//    changes nothing;
//  - the event area ends at the smaller of the wire and the captured
//    length, in whole words; a timestamp record whose second word lies
//    outside is skipped and leaves the time state alone;
//  - the time state (bits 61..32 and 31..19 of the latest record decoded)
//    starts at 0 and carries over from frame to frame.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/evgen/board_model.hpp"

namespace evgen {

/// The time state a decoder keeps across frames.
struct DecoderTime {
  uint32_t msb = 0;  ///< time bits 61..32
  uint32_t lsb = 0;  ///< time bits 31..19 in place
};

/// How a frame reaches the decoder.
struct CaptureShape {
  bool matches;       ///< its EtherType is the one quemon looks for
  unsigned wire_len;  ///< length on the wire
  unsigned cap_len;   ///< captured bytes
};

/// One report line: "S|R|D time queue length packets size".
struct ExpectedLine {
  char letter;
  uint64_t time;
  unsigned queue;
  unsigned len;
  uint32_t packets;
  uint32_t size;
  bool operator==(const ExpectedLine &) const = default;
};

/// Appends to `lines` what a correct decoder prints for the frame of
/// `content` captured as `shape`, and updates `time`. When `end` is given it
/// receives the decoder's counters after the frame (the snapshot when the
/// frame is skipped).
void expect_frame(const FrameContent &content, const CaptureShape &shape, DecoderTime &time,
                  std::vector<ExpectedLine> &lines,
                  std::array<QueueCounters, kQueues> *end = nullptr);

/// Appends `line` to `text` in the report format, newline included.
void append_report_line(std::string &text, const ExpectedLine &line);

}  // namespace evgen
