// A command run under a seccomp filter that hands some of its ioctl requests
// to this process (seccomp user notification), and access to the memory of
// the processes that wait on such a request.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <vector>

struct FilteredCommand {
  pid_t pid = -1;      ///< the command; -1 when it could not be forked
  int notify_fd = -1;  ///< the listening end; -1 when the command did not hand it over
};

/// Forks a child that runs `prepare`, loads a filter under which every ioctl
/// whose request number (its low 32 bits) is one of `codes` waits for this
/// process, hands the listening end over, and execs argv (argv[0] looked up
/// in PATH). The filter is inherited by the command's own children. A child
/// that cannot do so prints "PROGRAM: ..." on standard error and exits with
/// 127. The filter is loaded with no_new_privs set, so no root is needed.
/// A fork failure prints its line and returns pid -1.
FilteredCommand start_filtered_command(const char *program, char *const argv[],
                                       const std::vector<unsigned long> &codes,
                                       const std::function<void()> &prepare);

/// Copies len bytes at `address` of process `pid` into buf / from buf.
/// True when all of them were copied.
bool read_target(pid_t pid, uint64_t address, void *buf, size_t len);
bool write_target(pid_t pid, uint64_t address, const void *buf, size_t len);
