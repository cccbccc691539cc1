// quemon-top's command line.
#pragma once

#include <stdint.h>

#include <string>

extern const char kQuemonTopUsage[];

struct TopOptions {
  double interval = 1;     ///< seconds between redraws
  double clock_hz = 0;     ///< the board's clock rate, 0: unknown
  std::string clock_from;  ///< where clock_hz came from: "--clock-hz", "QUEMON_CLOCK_HZ" or ""
  bool follow = false;     ///< keep reading FILE as it grows
  std::string input;       ///< "" or "-": standard input
  uint16_t ethertype = 0x9999;
};

/// Reads the command line and QUEMON_CLOCK_HZ (the clock rate set once for
/// a machine or a user; --clock-hz wins). Exits 0 after --help or
/// --version, 2 with a one-line reason and Try 'quemon-top --help' on a bad
/// command line. The clock rate's grammar is lib/cli's parse_clock_hz.
TopOptions parse_top_options(int argc, char **argv);
