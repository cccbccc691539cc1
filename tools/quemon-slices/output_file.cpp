/*
 * Gathers text in `pending` and passes it to write(2) in large pieces, until the file is committed
 * or abandoned. write_all empties the buffer however it ends, so a failed piece is not sent again.
 * Flush, close and discard pass over an output whose descriptor is below 0.
 */
#include "tools/quemon-slices/output_file.hpp"

#include <errno.h>
#include <string.h>
#include <unistd.h>

namespace {

constexpr size_t kFlushAt = 1 << 20;

int write_all(OutputFile *out, std::string *error) {
  size_t done = 0;
  // A short write advances `done` by what was taken and EINTR leaves it, so the next round resumes
  // at the first unsent byte.
  while (done < out->pending.size() && !out->gone) {
    const ssize_t n = write(out->file.fd, out->pending.data() + done, out->pending.size() - done);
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
  out->shown = path == "-" ? "(standard output)" : path;
  return out_file_open(&out->file, path, error);
}

int output_write(OutputFile *out, const char *text, size_t len, std::string *error) {
  if (out->gone) return 0;
  out->pending.append(text, len);
  return out->pending.size() >= kFlushAt ? write_all(out, error) : 0;
}

int output_flush(OutputFile *out, std::string *error) {
  return out->file.fd < 0 ? 0 : write_all(out, error);
}

int output_close(OutputFile *out, std::string *error) {
  if (out->file.fd < 0) return 0;
  // A failed write returns before the commit, leaving the file for output_discard to abandon.
  if (write_all(out, error) != 0) return -1;
  return out_file_commit(&out->file, error);
}

void output_discard(OutputFile *out) {
  if (out->file.fd < 0) return;
  if (out->file.direct) {
    // What was written stays written, and the rows held back follow it.
    std::string ignored;
    (void)write_all(out, &ignored);
  }
  out->pending.clear();
  out_file_abandon(&out->file);
}
