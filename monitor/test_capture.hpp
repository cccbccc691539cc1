// Test helper: what the monitor writes on standard output (through its
// buffer) and on standard error while a piece of code runs.
#pragma once

#include <string>

/// Sends the monitor's output buffer and err_fd to private memory files while
/// alive; take() flushes and returns what each stream got.
class StreamCapture {
 public:
  StreamCapture();
  ~StreamCapture();
  StreamCapture(const StreamCapture &) = delete;
  StreamCapture &operator=(const StreamCapture &) = delete;

  struct Streams {
    std::string out;
    std::string err;
  };
  /// Flushes and returns everything written so far, then starts afresh.
  Streams take();

 private:
  int out_fd_;
  int err_fd_;
  int saved_err_;
};
