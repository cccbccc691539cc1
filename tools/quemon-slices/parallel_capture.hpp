// A capture file analysed on several threads. Worker threads take turns to
// cut the next stretch of whole frames from the capture (pcap_stretches.hpp),
// each with the time state it starts from, and each runs the stretch it
// cut through a pipeline of its own; the calling thread merges the
// stretches' pipelines into the run's, in their order, and the result is
// the one the one-thread road gives, output for output.
//
// A stretch cannot see what came before it, so its pipeline assumes the
// usual case: the run's leading events are behind it, its times do not
// fall below those before it, and no frame was lost just before its first
// one while that frame's first events take their time from an earlier
// record. The merge checks each assumption against the run so far; a
// stretch that breaks one is fed into the run's pipeline again, frame by
// frame, as the one-thread road would. The stretches up to the end of the
// leading run (and the placing of a window given in seconds) are taken that
// way from the start.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "tools/quemon-slices/progress.hpp"
#include "tools/quemon-slices/run_pipeline.hpp"

/// Bytes of capture in a stretch unless told otherwise.
constexpr size_t kDefaultStretchBytes = size_t{1} << 20;

struct CaptureStretch;

/// How a capture is read in stretches, and what the caller is told of
/// each. Every hook may stay null.
struct StretchRun {
  unsigned jobs = 1;  ///< worker threads, >= 1
  size_t stretch_bytes = kDefaultStretchBytes;
  /// The input's length when known (a file), 0 otherwise: the stretches
  /// near its end are cut shorter, so that the threads finish together.
  uint64_t input_bytes = 0;
  /// A stretch as soon as a read brings whole frames: for an input that
  /// comes as it happens.
  bool eager = false;
  /// Reads in place of read(2) (see PcapStretches::read_fn).
  ssize_t (*read)(void *ctx, uint8_t *to, size_t room) = nullptr;
  void *ctx = nullptr;
  /// Once, before the first stretch: the number of slots, so that the
  /// caller can keep something per slot (stretch k uses slot k % slots).
  void (*begin)(void *ctx, size_t slots) = nullptr;
  /// On a worker thread (or the calling one), once per stretch, before it
  /// is merged: what the caller keeps of it goes into its slot.
  void (*analyse)(void *ctx, const CaptureStretch &stretch, size_t slot) = nullptr;
  /// On the calling thread, in the stretches' order, once the stretch is in
  /// the run's pipeline.
  void (*merged)(void *ctx, const CaptureStretch &stretch, size_t slot, Pipeline *run) = nullptr;
};

/// Analyses the classic pcap capture on fd (whose first `head_len` bytes
/// were read into `head`) as `how` says. Same contract as read_capture.
int read_capture_stretches(int fd, const std::string &name, const char *head, size_t head_len,
                           uint16_t ethertype, Pipeline *pipeline, Progress *progress,
                           const StretchRun &how, std::string *error);
