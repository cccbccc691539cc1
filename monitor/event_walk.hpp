// The walk over a frame's event words, shared by every output of the
// decoder: the report lines quemon prints, the records handed to a sink,
// and callers that take each event's fields straight into their own work
// (decode_frame_events_with), with no record in memory between the walk
// and them.
//
// An output provides begin, reserve, word, cut_stamp, stamp, event, end and
// code_signs (the step of a queue's counters per type code); see the
// outputs in decoder.cpp.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <algorithm>

#include "lib/bytes/be.hpp"
#include "lib/event-frame/event_frame_layout.hpp"
#include "monitor/decoder.hpp"

namespace event_walk {

using event_frame::kEventTimeMask;
using event_frame::kLengthMask;
using event_frame::kLengthShift;
using event_frame::kQueueMask;
using event_frame::kSnapshotEntryBytes;
using event_frame::kStamp;
using event_frame::kStampHighMask;
using event_frame::kStampLowMask;
using event_frame::kTypeShift;
using event_frame::kWordBytes;

// Words walked between two checks of the output buffer's room.
constexpr uint32_t kChunkWords = 256;

// Per type code, the step of a queue's counters: a store adds, a remove
// takes away, a drop leaves them (the record code has no event).
inline constexpr int8_t kCodeSign[4] = {0, 1, -1, 0};

// A queue's counters as the walk follows them.
struct QueueCounters {
  uint32_t packets, size;
};

// Walks the n event words at frame + area_offset, the snapshot lying at
// frame + snapshot_offset, and hands every record and event to output. The
// time state is read from and written back to `time`.
template <class Output>
__attribute__((always_inline)) inline void walk_events(const uint8_t *snapshot, const uint8_t *area,
                                                       uint32_t n, Output &output,
                                                       DecoderTime &time) {
  // Queue state of this frame only, loaded from its snapshot.
  QueueCounters q[event_frame::kQueues];
  for (int k = 0; k < event_frame::kQueues; ++k) {
    q[k].size = load_be32(snapshot + kSnapshotEntryBytes * k);
    q[k].packets = load_be32(snapshot + kSnapshotEntryBytes * k + 4);
  }
  const int8_t *const code_sign = output.code_signs();
  uint32_t msb = time.msb;
  uint32_t lsb = time.lsb;
  bool stamped = time.from_record;
  char *cursor = output.begin(static_cast<uint64_t>(msb) << 32 | lsb, stamped);
  // Words of timestamp records walked so far: every other word walked is
  // one event, so i - record_words is the number of lines formed, counted
  // without a step per line.
  size_t record_words = 0;

  // The walk moves a pointer over the words; their index, wanted only for
  // the count of lines, follows from it.
  const uint8_t *const words_end = area + kWordBytes * size_t{n};
  const uint8_t *word = area;
  const auto lines = [&] { return static_cast<size_t>(word - area) / kWordBytes - record_words; };
  while (word < words_end) {
    // The output makes room for a chunk's lines at once. A record at the
    // chunk's end takes the next chunk's first word along.
    const size_t chunk_words = std::min<size_t>((words_end - word) / kWordBytes, kChunkWords);
    const uint8_t *const chunk_end = word + kWordBytes * chunk_words;
    cursor = output.reserve(cursor, chunk_words, lines());
    for (; word < chunk_end; word += kWordBytes) {
      const uint32_t w = load_be32(word);
      cursor = output.word(cursor, w, lines());
      const uint32_t code = w >> kTypeShift;  // 0 record, 1 store, 2 remove, 3 drop
      if (code == kStamp) {
        if (word + kWordBytes >= words_end) {
          // The second word was not captured: keep the time we have.
          cursor = output.cut_stamp(cursor, lines());
          ++record_words;
          word = words_end;
          break;
        }
        msb = w & kStampHighMask;
        lsb = load_be32(word + kWordBytes) & kStampLowMask;
        stamped = true;
        output.stamp(static_cast<uint64_t>(msb) << 32 | lsb);
        record_words += 2;
        word += kWordBytes;
        continue;
      }
      // Queue and length side by side, as the line table takes them.
      const uint32_t queue_length = (w >> kLengthShift) & (kQueueMask << 8 | kLengthMask);
      const uint32_t queue = queue_length >> 8;
      const int64_t twice = (w >> (kLengthShift - 1)) & (kLengthMask << 1);
      // Store, remove and drop come in no predictable order: the counters
      // move by the code's sign (+1, -1, 0) without a branch, in 64 bits so
      // that a remove below 0 shows as a negative sum and stops at 0, and a
      // store past 2^32 - 1 wraps when the sum is cut back to 32 bits.
      const int64_t sign = code_sign[code];
      const QueueCounters before = {q[queue].packets, q[queue].size};
      int64_t size = static_cast<int64_t>(before.size) + sign * twice;
      int64_t packets = static_cast<int64_t>(before.packets) + sign;
      size = size < 0 ? 0 : size;
      packets = packets < 0 ? 0 : packets;
      q[queue].size = static_cast<uint32_t>(size);
      q[queue].packets = static_cast<uint32_t>(packets);
      // Handed on in 64 bits; the line and the record show the low 32.
      cursor = output.event(cursor, lines(), code, w & kEventTimeMask, queue_length,
                            static_cast<uint64_t>(packets), static_cast<uint64_t>(size), before);
    }
  }
  output.end(cursor, n - record_words);
  time = {msb, lsb, stamped};
}

// Hands each event's fields to sink(code, queue, length, time, packets,
// size, before), inlined into the walk; code is the word's type code
// (1 store, 2 remove, 3 drop), and before the queue's counters before it.
template <class Sink>
struct FieldOutput {
  Sink &sink;
  uint64_t base = 0;

  char *begin(uint64_t time_base, bool) {
    base = time_base;
    return nullptr;
  }
  char *reserve(char *p, size_t, size_t) { return p; }
  char *word(char *p, uint32_t, size_t) { return p; }
  char *cut_stamp(char *p, size_t) { return p; }
  void stamp(uint64_t time_base) { base = time_base; }
  const int8_t *code_signs() const { return kCodeSign; }
  __attribute__((always_inline)) char *event(char *p, size_t, uint32_t code, uint32_t event_bits,
                                             uint32_t queue_length, uint64_t packets, uint64_t size,
                                             QueueCounters before) {
    sink(code, queue_length >> 8, queue_length & kLengthMask, base | event_bits,
         static_cast<uint32_t>(packets), static_cast<uint32_t>(size), before);
    return p;
  }
  void end(char *, size_t) {}
};

}  // namespace event_walk

/// Finds the event words of a frame as the decoder does (EtherType, a
/// whole snapshot within both lengths): false for a frame it skips.
bool frame_event_area(const uint8_t *bytes, uint32_t caplen, uint32_t len, const LinkLayout &layout,
                      uint16_t ethertype, const uint8_t **snapshot, const uint8_t **area,
                      uint32_t *words);

/// decode_frame_events_at with the sink inlined into the walk: for each
/// event, sink(uint32_t code, unsigned queue, unsigned length, uint64_t
/// time, uint32_t packets, uint32_t size, event_walk::QueueCounters
/// before), code 1 store, 2 remove, 3 drop, before the queue's counters
/// before the event.
template <class Sink>
inline void decode_frame_events_with(const uint8_t *bytes, uint32_t caplen, uint32_t len,
                                     const LinkLayout &layout, uint16_t ethertype,
                                     DecoderTime *time, Sink &sink) {
  const uint8_t *snapshot;
  const uint8_t *area;
  uint32_t n;
  if (!frame_event_area(bytes, caplen, len, layout, ethertype, &snapshot, &area, &n)) return;
  event_walk::FieldOutput<Sink> output{sink};
  event_walk::walk_events(snapshot, area, n, output, *time);
}
