// One queue event as quemon reports it, whichever way it reached us: parsed
// from a report line or decoded from a capture's frame.
#pragma once

#include <stdint.h>

/// "S|R|D time queue length packets size": the event type, the 62-bit event
/// time, the queue 0..7, the length field 0..255, and the queue's packet
/// count and size counter after the event.
struct ReportEvent {
  char type;  ///< 'S' store, 'R' remove, 'D' drop
  uint8_t queue;
  uint8_t length;
  uint64_t time;
  uint32_t packets;
  uint32_t size;
};

/// Index of an event type in per-type counters: store 0, remove 1, drop 2.
inline int type_index(char type) {
  return type == 'S' ? 0 : type == 'R' ? 1 : 2;
}

/// The event type of an event word's type code (1 store, 2 remove, 3 drop).
inline char type_of_code(uint32_t code) {
  return "?SRD"[code & 3];
}
