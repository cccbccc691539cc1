// The queue snapshot at the head of every event frame, for the delay
// matcher's capture feed: the counters that the frame's events start from.
#pragma once

#include <stdint.h>

#include "monitor/decoder.hpp"
#include "tools/quemon-slices/delay_match.hpp"

/// Reads the snapshot of a frame of `caplen` captured bytes and `len` on
/// the wire, framed by `layout`, exactly when the decoder decodes that
/// frame: its EtherType is `ethertype` and the whole snapshot lies within
/// both lengths. False, *out untouched, for every frame the decoder skips.
/// Reads only captured bytes.
bool frame_snapshot(const uint8_t *bytes, uint32_t caplen, uint32_t len, const LinkLayout &layout,
                    uint16_t ethertype, DelaySnapshot *out);

/// The number of event words before the first whole timestamp record of
/// the event area (every event word when it has none), for a frame that
/// frame_snapshot takes. Those events take their time from records of
/// earlier frames, so after a lost frame their times may be a window or
/// more too early.
uint32_t frame_events_before_record(const uint8_t *bytes, uint32_t caplen, uint32_t len,
                                    const LinkLayout &layout);
