/*
 * Buffers each output in memory and writes it in large pieces. An output is opened once, takes any
 * number of appends and ends in output_close after success or output_discard after a failure; fd
 * -1 marks it as not open, and both do nothing then. A lost reader sets gone, which depends on the
 * process ignoring SIGPIPE, and later text is dropped without an error.
 */
#include "tools/quemon-slices/output_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kFlushAt = 1 << 20;

// write may take only part of the data, so done moves on by what it took. The buffer is empty on
// return, even after a failure, so a failed piece is never tried again.
int write_all(OutputFile *out, std::string *error) {
  size_t done = 0;
  while (done < out->pending.size() && !out->gone) {
    const ssize_t n = write(out->fd, out->pending.data() + done, out->pending.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
    } else if (errno == EPIPE) {
      out->gone = true;
    } else if (errno != EINTR) {
      *error = out->shown + ": " + strerror(errno);
      out->pending.clear();
      return -1;
    }
  }
  out->pending.clear();
  return 0;
}

}  // namespace

int output_open(OutputFile *out, const std::string &path, std::string *error) {
  out->path = path;
  if (path == "-") {
    out->shown = "(standard output)";
    out->fd = STDOUT_FILENO;
    return 0;
  }
  out->shown = path;
  out->fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out->fd < 0) {
    *error = path + ": " + strerror(errno);
    return -1;
  }
  struct stat st;
  // Only a regular file is marked, so that output_discard never removes a device or a named pipe.
  if (fstat(out->fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out->regular = true;
    out->dev = st.st_dev;
    out->ino = st.st_ino;
  }
  return 0;
}

int output_write(OutputFile *out, const char *text, size_t len, std::string *error) {
  if (out->gone) return 0;
  out->pending.append(text, len);
  return out->pending.size() >= kFlushAt ? write_all(out, error) : 0;
}

int output_close(OutputFile *out, std::string *error) {
  if (out->fd < 0) return 0;
  int status = write_all(out, error);
  if (out->fd != STDOUT_FILENO) {
    if (close(out->fd) != 0 && status == 0 && errno != EINTR) {
      *error = out->shown + ": " + strerror(errno);
      status = -1;
    }
    out->fd = -1;
  }
  return status;
}

void output_discard(OutputFile *out) {
  if (out->fd < 0) return;
  if (!out->regular) {
    // A pipe, a device, standard output: what was written stays written,
    // and the rows held back follow it, as a reader of a stream expects.
    std::string ignored;
    (void)write_all(out, &ignored);
    if (out->fd != STDOUT_FILENO) close(out->fd);
    out->fd = -1;
    return;
  }
  out->pending.clear();
  (void)ftruncate(out->fd, 0);
  close(out->fd);
  out->fd = -1;
  struct stat st;
  if (lstat(out->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == out->dev &&
      st.st_ino == out->ino) {
    unlink(out->path.c_str());
  }
}

bool same_regular_file(int fd, const std::string &path) {
  struct stat a, b;
  if (fstat(fd, &a) != 0 || stat(path.c_str(), &b) != 0) return false;
  return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}
