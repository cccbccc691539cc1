/*
 * One loop serves pipes, plain files and growing files: it measures the backlog, waits for data or
 * a stop, reads, and goes round again when the read brought nothing final. Its findings go into
 * atomics in the shared state, which input_kept_up collects and resets once per interval.
 */
#include "tools/quemon-top/input_bytes.hpp"

#include <errno.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <vector>

namespace {

// How long a followed file is left alone before it is looked at again.
constexpr int kFollowPollMs = 50;

bool stop_requested(int stop_fd, int wait_ms) {
  if (stop_fd < 0) return false;
  pollfd p = {stop_fd, POLLIN, 0};
  return poll(&p, 1, wait_ms) > 0;
}

// Bytes waiting to be read: in the pipe, or in the file past our offset.
uint64_t backlog_of(int fd, bool is_pipe) {
  if (is_pipe) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  struct stat st;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  // A file cut shorter than our offset counts as no backlog, since the unsigned difference would
  // otherwise be huge.
  if (fstat(fd, &st) != 0 || at < 0 || st.st_size <= at) return 0;
  return static_cast<uint64_t>(st.st_size - at);
}

}  // namespace

ssize_t next_bytes(Reader *r, char *buf, size_t size) {
  const InputSource &src = *r->src;
  InputShared *shared = r->shared;
  while (true) {
    if (shared->measurable) {
      const uint64_t waiting = backlog_of(src.fd, r->is_pipe);
      if (waiting == 0) {
        shared->waited.store(true, std::memory_order_relaxed);
        // Stays set while poll blocks, so an interval without a single read still counts as
        // keeping up.
        shared->idle.store(true, std::memory_order_relaxed);
      }
      uint64_t least = shared->least_backlog.load(std::memory_order_relaxed);
      // Lowers the shared minimum without a lock. A failed exchange reloads `least`, so the loop
      // ends once the stored value is as low as ours.
      while (waiting < least && !shared->least_backlog.compare_exchange_weak(
                                    least, waiting, std::memory_order_relaxed)) {
      }
    }
    pollfd fds[2] = {{src.fd, POLLIN, 0}, {src.stop_fd, POLLIN, 0}};
    const int nfds = src.stop_fd >= 0 ? 2 : 1;
    const int ready = poll(fds, nfds, -1);
    shared->idle.store(false, std::memory_order_relaxed);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // Looked at before the data, so a stop wins even when input is waiting too.
    if (nfds == 2 && (fds[1].revents & POLLIN) != 0) {
      r->stopped = true;
      return kStopped;
    }
    const ssize_t n = read(src.fd, buf, size);
    if (n > 0) return n;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        shared->waited.store(true, std::memory_order_relaxed);
        if (stop_requested(src.stop_fd, kFollowPollMs)) {
          r->stopped = true;
          return kStopped;
        }
        continue;
      }
      return -1;
    }
    if (!src.follow) return 0;
    // The end of a file that is still being written: look again shortly.
    shared->waited.store(true, std::memory_order_relaxed);
    // poll reports a regular file as readable even at its end, so the pause has to come from here;
    // a stop cuts it short.
    if (stop_requested(src.stop_fd, kFollowPollMs)) {
      r->stopped = true;
      return kStopped;
    }
  }
}

uint64_t input_backlog(const Reader &r) {
  return backlog_of(r.src->fd, r.is_pipe);
}

void drain(Reader *r) {
  std::vector<char> buf(kReadChunk);
  // Errors and kStopped are negative, so they end the loop just as the end of input does.
  while (next_bytes(r, buf.data(), buf.size()) > 0) {
  }
}

void input_fail(Reader *r, const std::string &error) {
  std::lock_guard<std::mutex> lock(r->shared->mutex);
  r->shared->failed = true;
  r->shared->error = error;
}
