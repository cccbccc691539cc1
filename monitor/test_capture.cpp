/*
 * Swaps memory files in behind the monitor's output descriptors, flushing before each swap so that
 * buffered text goes to the descriptor it was written for.
 */
#include "monitor/test_capture.hpp"

#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

#include "monitor/outbuf.hpp"

namespace {

std::string drain(int fd) {
  std::string text;
  char chunk[65536];
  off_t at = 0;
  ssize_t n;
  while ((n = pread(fd, chunk, sizeof chunk, at)) > 0) {
    text.append(chunk, static_cast<size_t>(n));
    at += n;
  }
  // pread leaves the file offset where it was, so cutting the file is not enough: without the
  // rewind the next write would land behind a hole of zero bytes.
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) {
    perror("StreamCapture: resetting capture file");
  }
  return text;
}

}  // namespace

StreamCapture::StreamCapture()
    : out_fd_(memfd_create("captured-stdout", 0)),
      err_fd_(memfd_create("captured-stderr", 0)),
      saved_err_(err_fd) {
  out_flush();
  out.fd = out_fd_;
  err_fd = err_fd_;
}

StreamCapture::~StreamCapture() {
  out_flush();
  out.fd = STDOUT_FILENO;
  err_fd = saved_err_;
  close(out_fd_);
  close(err_fd_);
}

StreamCapture::Streams StreamCapture::take() {
  out_flush();
  Streams s;
  s.out = drain(out_fd_);
  s.err = drain(err_fd_);
  return s;
}
