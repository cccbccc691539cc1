// The substitute driver at work: a command runs under a seccomp filter that
// hands its register requests (ioctl 0x89F0 and 0x89F1) to this process,
// which answers them from the register file the way the board driver would;
// every other system call, and a register request on a descriptor that is
// not a board's, goes on to the kernel unchanged.
#pragma once

#include <string>
#include <vector>

struct DriverConfig {
  /// Board names answered for: a socket request whose ifr_name is one of
  /// them, or a descriptor open on the file /dev/<name> leads to (a symbolic
  /// link there followed). Each is a single file name.
  std::vector<std::string> board_names;
  int register_fd = -1;  ///< the register file, open for reading and writing
};

/// Runs argv (argv[0] looked up in PATH) under the driver and serves its
/// register requests, and those of every process it starts, until the last
/// of them has ended: processes the command leaves behind are adopted
/// (child subreaper) and waited for. A refused write into the identification
/// block adds a line on standard error saying how the block is set. Returns
/// the command's exit status (128 + signal when a signal ended it), or -1
/// with a line on standard error when the command could not be started or
/// waited for.
int run_under_driver(const DriverConfig &config, char *const argv[]);
