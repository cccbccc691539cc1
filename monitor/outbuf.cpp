#include "monitor/outbuf.hpp"

#include <errno.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

OutBuffer out = {{}, 0, STDOUT_FILENO};
int err_fd = STDERR_FILENO;

// Waits until fd takes bytes again; used when standard output was left in
// non-blocking mode by whoever set it up.
static void waitWritable(int fd) {
  struct pollfd pfd = {fd, POLLOUT, 0};
  while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
}

void out_flush() {
  size_t done = 0;
  while (done < out.used) {
    ssize_t n = write(out.fd, out.data + done, out.used - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      waitWritable(out.fd);
    } else {
      // Nothing more can be delivered; say so once and stop the run.
      int err = n < 0 ? errno : EIO;
      out.used = 0;
      fprintf(stderr, "Err: writing standard output: %s\n", strerror(err));
      _exit(1);
    }
  }
  out.used = 0;
}

void out_write(const char *text, size_t len) {
  while (len > 0) {
    if (out.used == kOutBufferSize) {
      out_flush();
    }
    size_t room = kOutBufferSize - out.used;
    size_t chunk = len < room ? len : room;
    memcpy(out.data + out.used, text, chunk);
    out.used += chunk;
    text += chunk;
    len -= chunk;
  }
}

void out_printf(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  size_t room = kOutBufferSize - out.used;
  int n = vsnprintf(out.data + out.used, room, format, args);
  va_end(args);
  if (n >= 0 && static_cast<size_t>(n) < room) {
    out.used += static_cast<size_t>(n);
  } else if (n >= 0 && static_cast<size_t>(n) < kOutBufferSize) {
    // Did not fit behind what is pending: make room and format it again.
    out_flush();
    out.used += static_cast<size_t>(vsnprintf(out.data, kOutBufferSize, format, again));
  } else if (n >= 0) {
    // Longer than the whole buffer (a long file name, say): format it on
    // its own and append it in pieces.
    char *text = nullptr;
    int len = vasprintf(&text, format, again);
    if (len >= 0) {
      out_write(text, static_cast<size_t>(len));
      free(text);
    }
  }
  va_end(again);
}

void err_printf(const char *format, ...) {
  out_flush();
  va_list args;
  va_start(args, format);
  vdprintf(err_fd, format, args);
  va_end(args);
}
