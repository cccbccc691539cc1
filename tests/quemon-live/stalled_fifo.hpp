// A reader that stalls: a FIFO whose reading end the test holds open and
// reads only when it chooses, so that the program writing into it blocks
// once the pipe and the program's own buffers are full. Used by the tests
// of quemon's signals while its output waits (live and file sessions).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/support/testkit.hpp"

namespace quemon_test {

class StalledFifo {
 public:
  /// Makes the FIFO at path and opens its reading end (without waiting for
  /// a writer).
  explicit StalledFifo(const std::string &path) : path_(path) {
    if (mkfifo(path.c_str(), 0600) == 0) {
      fd_ = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
  }
  ~StalledFifo() {
    if (fd_ >= 0) close(fd_);
    unlink(path_.c_str());
  }
  StalledFifo(const StalledFifo &) = delete;
  StalledFifo &operator=(const StalledFifo &) = delete;

  bool ok() const { return fd_ >= 0; }
  const std::string &path() const { return path_; }

  /// Bytes written and not yet read.
  int waiting() const {
    int n = 0;
    return ioctl(fd_, FIONREAD, &n) == 0 ? n : -1;
  }

  /// Waits until the writer has filled the pipe and stopped: some bytes
  /// waiting and the count unchanged for half a second. False after
  /// seconds without that.
  bool wait_for_stall(double seconds) const {
    int last = -1;
    double since = testkit::monotonic_seconds();
    return testkit::wait_until(
        seconds,
        [&] {
          const int now = waiting();
          if (now != last) {
            last = now;
            since = testkit::monotonic_seconds();
            return false;
          }
          return now > 0 && testkit::monotonic_seconds() - since >= 0.5;
        },
        0.05);
  }

  /// Reads until every writer has closed the FIFO, or seconds pass.
  std::string drain(double seconds) {
    std::string text;
    const double end = testkit::monotonic_seconds() + seconds;
    static char chunk[1 << 16];
    while (testkit::monotonic_seconds() < end) {
      struct pollfd pfd = {fd_, POLLIN, 0};
      poll(&pfd, 1, 100);
      const ssize_t n = read(fd_, chunk, sizeof chunk);
      if (n > 0) {
        text.append(chunk, static_cast<size_t>(n));
      } else if (n == 0) {
        break;  // no writer left
      }
    }
    return text;
  }

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace quemon_test
