// The single path of everything quemon prints on standard output: a large
// buffer that the decoder formats into directly. Lines keep their order
// because nothing else writes to fd 1. Standard-error lines go through
// err_printf, which first writes out everything pending so that both
// streams stay in order on a shared terminal.
//
// Without the writer thread a flush writes the buffer with write(2) there
// and then. Once out_start_writer has run, a flush hands the full buffer to
// a writer thread through a bounded queue and carries on in a free buffer,
// so that decoding and writing overlap; the queue's depth bounds the
// memory, and a reader slower than the decoder holds the decoder back once
// the queue is full.
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>

/// Bytes held before a flush; large enough that one write(2) carries a
/// few thousand report lines, small enough to stay in the L2 cache.
constexpr size_t kOutBufferSize = 256 * 1024;

/// Buffers the writer's queue holds at most, the one being filled
/// included: 56 MiB of lines waiting for a slow reader, which with the
/// 32 MiB capture buffer carries a live run through a reader that stalls
/// for about a quarter of a second at the line rate.
constexpr size_t kOutQueueBuffers = 224;

struct OutBuffer {
  char *data;   ///< the buffer being filled, kOutBufferSize bytes
  size_t used;  ///< bytes pending in data
  /// Lines (newline characters) among the pending bytes. Whoever formats
  /// into data directly adds the lines it formed before the next flush;
  /// out_write and out_printf count their own.
  uint64_t lines;
  int fd;  ///< where flushes go: standard output, or a test's descriptor
};

extern OutBuffer out;

/// Where err_printf writes: standard error, or a test's descriptor.
extern int err_fd;

/// Without the writer: writes every pending byte to out.fd, retrying on
/// EINTR, on partial writes and (by waiting for POLLOUT) on a non-blocking
/// descriptor. With the writer running: queues the pending bytes behind
/// those queued before, waiting while the queue is full, and leaves out.data
/// pointing to an empty buffer. On a write failure the output is lost for
/// good: one line on standard error and the process ends with status 1.
void out_flush();

/// Flushes, and has the writer start at once on everything queued: out_flush
/// of a buffer more than half full may leave it queued until a few more
/// follow, or until out_push or out_sync.
void out_push();

/// Flushes, then waits until every byte so far has reached out.fd.
void out_sync();

/// Appends len bytes of any length.
void out_write(const char *text, size_t len);

/// Appends a formatted text of any length.
void out_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// Writes out standard output's pending bytes (out_sync), then prints a
/// formatted text on standard error (err_fd, unbuffered).
void err_printf(const char *format, ...) __attribute__((format(printf, 1, 2)));

/// Starts the writer thread for out.fd, which must not change from then on.
/// Start it only once the process has given up whatever rights it gives
/// up: rights that a thread gives up for itself alone (capabilities) would
/// stay with the writer.
/// When out.fd is a pipe, asks for a pipe buffer of kOutPipeBytes (or the
/// system's limit) first. Returns 0, or -1 (output stays unthreaded).
int out_start_writer();

/// Pipe buffer size asked for when standard output is a pipe.
constexpr int kOutPipeBytes = 1024 * 1024;

/// While out_flush or out_sync wait for the writer, they wait in ppoll with
/// this signal mask (null: the mask the thread has), and call
/// out_after_signal (when set) after every interrupted wait.
extern const sigset_t *out_wait_sigmask;
extern void (*out_after_signal)();

/// Stops the writer where it is, even inside a blocked write, and returns
/// the number of lines (newline characters) handed to the output and not
/// written. Nothing is written afterwards: call it only on the way out.
uint64_t out_abandon();

/// Lines (newline characters) written so far; after out_sync, every line
/// flushed so far.
uint64_t out_lines_flushed();
