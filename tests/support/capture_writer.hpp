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

/// Writes an Ethernet (DLT_EN10MB) capture file with the frames, 1 ms apart
/// from 1000 s on. Throws std::runtime_error when the file cannot be written.
void write_capture(const std::string &path, const std::vector<CapturedFrame> &frames);

}  // namespace testkit
