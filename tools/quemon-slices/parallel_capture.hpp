// A capture file analysed on several threads. A reader cuts the capture
// into stretches of whole frames (pcap_stretches.hpp), each with the time
// state it starts from; worker threads run each stretch through a pipeline
// of its own; the calling thread merges the stretches' pipelines into the
// run's, in their order, and the result is the one the one-thread road
// gives, output for output.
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

#include <string>

#include "tools/quemon-slices/progress.hpp"
#include "tools/quemon-slices/run_pipeline.hpp"

/// Bytes of capture in a stretch unless told otherwise.
constexpr size_t kDefaultStretchBytes = size_t{1} << 20;

/// Analyses the classic pcap capture on fd (whose first `head_len` bytes
/// were read into `head`) with `jobs` worker threads (>= 1) in stretches of
/// about `stretch_bytes`. Same contract as read_capture.
int read_capture_stretches(int fd, const std::string &name, const char *head, size_t head_len,
                           uint16_t ethertype, Pipeline *pipeline, Progress *progress,
                           unsigned jobs, size_t stretch_bytes, std::string *error);
