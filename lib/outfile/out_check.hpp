// The check of a run's outputs before anything is read: an output must not
// be the input (opening it would destroy what is to be read), nor another
// output of the same run (two tables mixed in one file), nor an existing
// capture file (a table written over a capture loses the run itself).
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

/// One output as the command line named it.
struct OutputUse {
  std::string option;  ///< "--csv", "-o", ...
  std::string path;    ///< "-" is standard output
};

/// Whether the first bytes of a file are a capture file's magic number:
/// pcap in either byte order with microsecond or nanosecond stamps (and the
/// two older variants libpcap still reads), or a pcapng section header.
bool capture_magic(const unsigned char *bytes, size_t len);

/// The first refusal among `uses`, or "" when every one may be written.
/// `input_fd` is the open input (-1: none). A refusal is one line:
///   "--csv run.txt: is the input file"
///   "--table o.csv: is also the output of --csv"
///   "--summary run.pcap: is a capture file, not written over"
/// Devices (/dev/null, a terminal) may take several outputs at once.
std::string output_refusal(int input_fd, const std::vector<OutputUse> &uses);
