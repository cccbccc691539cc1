// evgen: its command line.
#pragma once

#include <cstdint>
#include <string>

#include "tools/evgen/board_model.hpp"

namespace evgen {

struct EvgenOptions {
  std::string write_file;       ///< -w: pcap file to write
  std::string interface;        ///< -i: interface to send on
  std::string expect_file;      ///< --expect: where the expected lines go
  std::string truth_file;       ///< --delays-truth: every packet's true wait
  uint64_t frames = 100;        ///< -n: event frames
  double rate = 0;              ///< -r: frames per second, 0 for no pacing
  unsigned frame_size = 1514;   ///< -s: wire size of an event frame
  uint16_t ethertype = 0x9999;  ///< -e
  unsigned foreign_every = 0;   ///< --foreign: every K-th frame is foreign; 0 for none
  unsigned snaplen = 0;         ///< --snaplen: captured bytes kept per frame; 0 for all
  uint64_t seed = 1;            ///< --seed
  BoardShape shape;             ///< --capacity, --backlog, --stamp-every, --no-stamps, --all-drops,
                                ///< --odd-removes, --lifo-queue
  bool help = false;            ///< --help
  bool version = false;         ///< --version
};

/// The usage text, newline-terminated.
const char *evgen_usage();

/// Reads the command line into `options`. Returns an empty string on
/// success, otherwise the one-line complaint (without newline).
std::string evgen_parse_options(int argc, char **argv, EvgenOptions &options);

}  // namespace evgen
