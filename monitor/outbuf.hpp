// The single path of everything quemon prints on standard output: a large
// buffer that the decoder formats into directly and that goes out with
// write(2). Lines keep their order because nothing else writes to fd 1.
// Standard-error lines go through err_printf, which flushes this buffer
// first so that both streams stay in order on a shared terminal.
#pragma once

#include <stddef.h>

/// Bytes held before a write; large enough that one write(2) carries a
/// few thousand report lines, small enough to stay in the L2 cache.
constexpr size_t kOutBufferSize = 256 * 1024;

struct OutBuffer {
  char data[kOutBufferSize];
  size_t used; ///< bytes pending in data
  int fd;      ///< where flushes go: standard output, or a test's descriptor
};

extern OutBuffer out;

/// Where err_printf writes: standard error, or a test's descriptor.
extern int err_fd;

/// Writes every pending byte to out.fd, retrying on EINTR, on partial
/// writes and (by waiting for POLLOUT) on a non-blocking descriptor. On any
/// other failure the output is lost for good: prints one line on standard
/// error and ends the process with status 1.
void out_flush();

/// Appends len bytes of any length.
void out_write(const char *text, size_t len);

/// Appends a formatted text of any length.
void out_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// Flushes standard output's buffer, then prints a formatted text on
/// standard error (err_fd, unbuffered).
void err_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));
