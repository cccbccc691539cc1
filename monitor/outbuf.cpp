#include "monitor/outbuf.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <algorithm>
#include <atomic>

namespace {

// The first buffer needs no allocation, so that output works before (and
// without) the writer.
alignas(64) char first_buffer[kOutBufferSize];

// Newline characters in n bytes at p, sixteen bytes a step: for the texts
// of out_write and out_printf, and for the lines out_abandon throws away.
// The decoder counts its own lines as it forms them.
uint64_t count_lines(const char *p, size_t n) {
  uint64_t lines = 0;
  size_t i = 0;
#ifdef __SSE2__
  const __m128i newline = _mm_set1_epi8('\n');
  while (n - i >= 16) {
    // Per byte lane, up to 255 matches (each subtracts -1) before the sum.
    const size_t steps = std::min<size_t>((n - i) / 16, 255);
    __m128i acc = _mm_setzero_si128();
    for (size_t k = 0; k < steps; ++k, i += 16) {
      const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + i));
      acc = _mm_sub_epi8(acc, _mm_cmpeq_epi8(bytes, newline));
    }
    const __m128i sums = _mm_sad_epu8(acc, _mm_setzero_si128());
    lines += static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  for (; i < n; ++i) {
    lines += p[i] == '\n';
  }
  return lines;
}

// Waits until fd takes bytes again; used when standard output was left in
// non-blocking mode by whoever set it up.
void wait_writable(int fd) {
  struct pollfd pfd = {fd, POLLOUT, 0};
  while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
}

[[noreturn]] void output_lost(int err) {
  // Nothing more can be delivered; say so once and stop the run.
  dprintf(err_fd, "Err: writing standard output: %s\n", strerror(err));
  _exit(1);
}

// One queued buffer.
struct Chunk {
  char *data;
  size_t len;
  uint64_t lines;  // newline characters in it, counted by whoever formed it
};

// The writer's state. The queue is a ring of chunks under the mutex; the
// writer takes chunks from its head, the main thread adds at its tail.
// Buffers come back onto a free stack, most recent on top, so that a
// reader that keeps up keeps the same few buffers (and pages) in use.
struct Writer {
  pthread_t thread;
  bool running = false;
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t work = PTHREAD_COND_INITIALIZER;
  Chunk queue[kOutQueueBuffers];
  size_t head = 0;       // index of the oldest queued chunk
  size_t queued = 0;     // chunks in the queue, in flight ones included
  size_t in_flight = 0;  // chunks from head on that the writer is writing
  char *free_list[kOutQueueBuffers];
  size_t free_count = 0;
  size_t allocated = 1;  // buffers in existence, out.data's included
  bool main_waits = false;
  bool idle = false;  // the writer sleeps, waiting for work
  int wake_fd = -1;   // eventfd: the writer tells a waiting main thread
  // Bytes of the in-flight chunks already written; read by out_abandon.
  std::atomic<size_t> in_flight_done{0};
  std::atomic<bool> abandon{false};
  std::atomic<bool> writing{false};
  std::atomic<bool> stopped{false};  // the writer has given up after abandon
};

Writer writer;
// Lines written (or, without the writer, flushed) so far; the writer
// counts them, so that the decoding thread does not.
std::atomic<uint64_t> lines_flushed{0};

// Interrupts a blocked write of the writer thread for out_abandon.
const int kInterruptSignal = SIGRTMIN;

void on_interrupt(int) {}

// Writes the in-flight chunks; false when abandoned part-way.
bool write_chunks(Chunk *chunks, size_t count) {
  struct iovec iov[kOutQueueBuffers];
  for (size_t i = 0; i < count; ++i) {
    iov[i] = {chunks[i].data, chunks[i].len};
  }
  struct iovec *v = iov;
  size_t left = count;
  while (left > 0) {
    const ssize_t n = writev(out.fd, v, static_cast<int>(std::min<size_t>(left, IOV_MAX)));
    if (n > 0) {
      writer.in_flight_done.fetch_add(static_cast<size_t>(n), std::memory_order_release);
      size_t moved = static_cast<size_t>(n);
      while (left > 0 && moved >= v->iov_len) {
        moved -= v->iov_len;
        ++v;
        --left;
      }
      if (left > 0) {
        v->iov_base = static_cast<char *>(v->iov_base) + moved;
        v->iov_len -= moved;
      }
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_writable(out.fd);
    } else if (n < 0 && errno != EINTR) {
      output_lost(errno);
    } else if (n == 0) {
      output_lost(EIO);
    }
    if (writer.abandon.load(std::memory_order_acquire)) {
      return false;
    }
  }
  return true;
}

void *writer_main(void *) {
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, kInterruptSignal);
  pthread_sigmask(SIG_UNBLOCK, &interrupt, nullptr);

  pthread_mutex_lock(&writer.lock);
  for (;;) {
    while (writer.queued == 0) {
      writer.idle = true;
      pthread_cond_wait(&writer.work, &writer.lock);
      writer.idle = false;
    }
    Chunk batch[kOutQueueBuffers];
    const size_t count = writer.queued;
    for (size_t i = 0; i < count; ++i) {
      batch[i] = writer.queue[(writer.head + i) % kOutQueueBuffers];
    }
    writer.in_flight = count;
    writer.in_flight_done.store(0, std::memory_order_relaxed);
    writer.writing.store(true, std::memory_order_release);
    pthread_mutex_unlock(&writer.lock);
    // The writer never reads the bytes itself: buffers that go to a file
    // or /dev/null stay in the decoding core's cache.
    uint64_t lines = 0;
    for (size_t i = 0; i < count; ++i) {
      lines += batch[i].lines;
    }

    const bool done = !writer.abandon.load(std::memory_order_acquire) && write_chunks(batch, count);

    pthread_mutex_lock(&writer.lock);
    writer.writing.store(false, std::memory_order_release);
    if (!done) {
      writer.stopped.store(true, std::memory_order_release);
      pthread_mutex_unlock(&writer.lock);
      const uint64_t one = 1;
      (void)!write(writer.wake_fd, &one, sizeof one);
      return nullptr;
    }
    lines_flushed.fetch_add(lines, std::memory_order_relaxed);
    for (size_t i = 0; i < count; ++i) {
      writer.free_list[writer.free_count++] = batch[i].data;
    }
    writer.head = (writer.head + count) % kOutQueueBuffers;
    writer.queued -= count;
    writer.in_flight = 0;
    if (writer.main_waits) {
      const uint64_t one = 1;
      (void)!write(writer.wake_fd, &one, sizeof one);
    }
  }
}

// Buffers more than half full wake a sleeping writer only this many at a
// time (4 MiB): waking a thread on another processor costs the decoding
// thread about 12 microseconds here, 5 % of a replay's time when it woke
// the writer every 1 MiB. out_push, and a flush of less, wake it at once.
constexpr size_t kWakeBatch = 16;

// Called with the lock held.
void wake_writer() {
  if (writer.idle && writer.queued > 0) {
    pthread_cond_signal(&writer.work);
  }
}

// Called with the lock held; waits (lock released) for the writer to
// report progress, with the signal mask of out_wait_sigmask.
void wait_for_writer() {
  wake_writer();
  writer.main_waits = true;
  pthread_mutex_unlock(&writer.lock);
  struct pollfd pfd = {writer.wake_fd, POLLIN, 0};
  const int ready = ppoll(&pfd, 1, nullptr, out_wait_sigmask);
  if (ready > 0) {
    uint64_t count;
    (void)!read(writer.wake_fd, &count, sizeof count);
  } else if (ready < 0 && errno == EINTR && out_after_signal != nullptr) {
    out_after_signal();
  }
  pthread_mutex_lock(&writer.lock);
  writer.main_waits = false;
}

void flush_direct() {
  size_t done = 0;
  while (done < out.used) {
    ssize_t n = write(out.fd, out.data + done, out.used - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      wait_writable(out.fd);
    } else {
      out.used = 0;
      output_lost(n < 0 ? errno : EIO);
    }
  }
  out.used = 0;
}

// Asks for a larger pipe buffer, never a smaller one: the system's limit
// for unprivileged users when the size asked for is above it.
void enlarge_pipe(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
    return;
  }
  const int now = fcntl(fd, F_GETPIPE_SZ);
  if (now < 0 || now >= kOutPipeBytes) {
    return;
  }
  if (fcntl(fd, F_SETPIPE_SZ, kOutPipeBytes) >= 0) {
    return;
  }
  FILE *limit_file = fopen("/proc/sys/fs/pipe-max-size", "r");
  int limit = 0;
  if (limit_file != nullptr) {
    if (fscanf(limit_file, "%d", &limit) != 1) {
      limit = 0;
    }
    fclose(limit_file);
  }
  if (limit > now) {
    fcntl(fd, F_SETPIPE_SZ, std::min(limit, kOutPipeBytes));
  }
}

}  // namespace

OutBuffer out = {first_buffer, 0, 0, STDOUT_FILENO};
int err_fd = STDERR_FILENO;
const sigset_t *out_wait_sigmask = nullptr;
void (*out_after_signal)() = nullptr;

namespace {

// out_flush, and with now the writer starts on the buffer at once.
void hand_over(bool now) {
  if (out.used == 0) {
    if (now && writer.running) {
      pthread_mutex_lock(&writer.lock);
      wake_writer();
      pthread_mutex_unlock(&writer.lock);
    }
    return;
  }
  if (!writer.running) {
    lines_flushed.fetch_add(out.lines, std::memory_order_relaxed);
    out.lines = 0;
    flush_direct();
    return;
  }
  pthread_mutex_lock(&writer.lock);
  writer.queue[(writer.head + writer.queued) % kOutQueueBuffers] = {out.data, out.used, out.lines};
  out.lines = 0;
  ++writer.queued;
  if (now || out.used < kOutBufferSize / 2 || writer.queued >= kWakeBatch) {
    wake_writer();
  }
  out.used = 0;  // queued now, whatever happens while we wait below
  // A free buffer to go on with: from the stack, a new one while the
  // queue may grow, or the next one the writer gives back.
  char *next = nullptr;
  while (next == nullptr) {
    if (writer.free_count > 0) {
      next = writer.free_list[--writer.free_count];
    } else if (writer.allocated < kOutQueueBuffers &&
               (next = static_cast<char *>(aligned_alloc(64, kOutBufferSize))) != nullptr) {
      ++writer.allocated;
    } else {
      wait_for_writer();
    }
  }
  pthread_mutex_unlock(&writer.lock);
  out.data = next;
  out.used = 0;
}

}  // namespace

void out_flush() {
  hand_over(false);
}

void out_push() {
  hand_over(true);
}

void out_sync() {
  out_flush();
  if (!writer.running) {
    return;
  }
  pthread_mutex_lock(&writer.lock);
  while (writer.queued > 0) {
    wait_for_writer();
  }
  pthread_mutex_unlock(&writer.lock);
}

void out_write(const char *text, size_t len) {
  while (len > 0) {
    if (out.used == kOutBufferSize) {
      out_flush();
    }
    size_t room = kOutBufferSize - out.used;
    size_t chunk = len < room ? len : room;
    memcpy(out.data + out.used, text, chunk);
    out.lines += count_lines(out.data + out.used, chunk);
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
    out.lines += count_lines(out.data + out.used, static_cast<size_t>(n));
    out.used += static_cast<size_t>(n);
  } else if (n >= 0 && static_cast<size_t>(n) < kOutBufferSize) {
    // Did not fit behind what is pending: make room and format it again.
    out_flush();
    out.used += static_cast<size_t>(vsnprintf(out.data, kOutBufferSize, format, again));
    out.lines += count_lines(out.data, out.used);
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
  out_sync();
  va_list args;
  va_start(args, format);
  vdprintf(err_fd, format, args);
  va_end(args);
}

int out_start_writer() {
  if (writer.running) {
    return 0;
  }
  enlarge_pipe(out.fd);
  writer.wake_fd = eventfd(0, EFD_CLOEXEC);
  if (writer.wake_fd < 0) {
    return -1;
  }
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_interrupt;  // no SA_RESTART: the blocked write returns
  sigemptyset(&sa.sa_mask);
  sigaction(kInterruptSignal, &sa, nullptr);
  // Only the writer takes the interrupt, and no other signal is let into
  // it that the calling thread holds back.
  sigset_t interrupt, saved;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, kInterruptSignal);
  pthread_sigmask(SIG_BLOCK, &interrupt, &saved);
  if (pthread_create(&writer.thread, nullptr, writer_main, nullptr) != 0) {
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    close(writer.wake_fd);
    writer.wake_fd = -1;
    return -1;
  }
  writer.running = true;
  return 0;
}

uint64_t out_abandon() {
  uint64_t lines = count_lines(out.data, out.used);
  out.used = 0;
  out.lines = 0;
  if (!writer.running) {
    return lines;
  }
  pthread_mutex_lock(&writer.lock);
  writer.abandon.store(true, std::memory_order_release);
  // Knock the writer out of its write until it says it has stopped, or
  // until it is not writing at all (then it never writes again).
  while (writer.writing.load(std::memory_order_acquire) &&
         !writer.stopped.load(std::memory_order_acquire)) {
    pthread_kill(writer.thread, kInterruptSignal);
    pthread_mutex_unlock(&writer.lock);
    struct pollfd pfd = {writer.wake_fd, POLLIN, 0};
    poll(&pfd, 1, 10);
    pthread_mutex_lock(&writer.lock);
  }
  size_t skip = writer.stopped.load(std::memory_order_acquire)
                    ? writer.in_flight_done.load(std::memory_order_acquire)
                    : 0;
  for (size_t i = 0; i < writer.queued; ++i) {
    const Chunk &c = writer.queue[(writer.head + i) % kOutQueueBuffers];
    const size_t from = std::min(skip, c.len);
    skip -= from;
    lines += count_lines(c.data + from, c.len - from);
  }
  writer.queued = 0;
  pthread_mutex_unlock(&writer.lock);
  return lines;
}

uint64_t out_lines_flushed() {
  return lines_flushed.load(std::memory_order_relaxed);
}
