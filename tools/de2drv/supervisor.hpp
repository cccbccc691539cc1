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
  /// them, or a descriptor open on /dev/<name>.
  std::vector<std::string> board_names;
  int register_fd = -1;  ///< the register file, open for reading and writing
};

/// Runs argv (argv[0] looked up in PATH) under the driver and serves its
/// register requests, and those of its descendants, until it exits. Returns
/// its exit status (128 + signal when a signal ended it), or -1 with a line
/// on standard error when the command could not be started under the filter.
int run_under_driver(const DriverConfig &config, char *const argv[]);
