// The input thread's reads: from a pipe, a file, or a file followed as it
// grows, waiting as each needs and giving up at once when the view asks
// the thread to end. Every read also measures the backlog that tells
// whether the view keeps up with its input.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "tools/quemon-top/input_reader.hpp"

/// next_bytes' result once the view has asked the thread to end.
constexpr ssize_t kStopped = -2;

/// One read of up to this much: quemon writes lines in megabytes, and a
/// frame is at most a few kilobytes.
constexpr size_t kReadChunk = 1 << 20;

struct Reader {
  const InputSource *src = nullptr;
  InputShared *shared = nullptr;
  bool is_pipe = false;
  bool stopped = false;  ///< a read returned kStopped
};

/// Reads what there is into buf, waiting for it as a pipe or a followed
/// file needs: bytes read, 0 at the end of the input, -1 with errno, or
/// kStopped.
ssize_t next_bytes(Reader *r, char *buf, size_t size);

/// What is left of an input that can no longer be decoded, read and thrown
/// away until its end (or a stop), so that its writer goes on.
void drain(Reader *r);

/// Notes that the input failed: `error` for the message at the end.
void input_fail(Reader *r, const std::string &error);

/// Bytes waiting to be read: in the pipe, or in the file past our offset.
uint64_t input_backlog(const Reader &r);
