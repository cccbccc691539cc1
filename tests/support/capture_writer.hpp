// Writing small Ethernet capture files for tests (a target of its own,
// testkit_pcap, so tests that write none do not link libpcap).
#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace testkit {

/// One frame of a capture file: the bytes as captured and its length on the wire.
struct CapturedFrame {
  std::vector<uint8_t> bytes;
  uint32_t wire_len;
};

/// Writes a capture file of link type dlt (Ethernet, DLT_EN10MB, when not
/// given) with the frames, 1 ms apart from 1000 s on. For the Linux cooked
/// link types (DLT_LINUX_SLL, DLT_LINUX_SLL2) the frames are Ethernet frames
/// and go in as their cooked forms (event_frames.hpp), the wire length
/// growing with the header; for any other the bytes go in as given. Throws
/// std::runtime_error when the file cannot be written.
void write_capture(const std::string &path, const std::vector<CapturedFrame> &frames, int dlt = 1);

}  // namespace testkit
