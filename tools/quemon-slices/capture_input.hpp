// Reading a capture file (pcap or pcapng) straight into the pipeline,
// through quemon's own decoder: the events are the ones quemon would print
// for the same file, with no text in between.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tools/quemon-slices/progress.hpp"
#include "tools/quemon-slices/run_pipeline.hpp"

/// Whether the first bytes of an input are a capture file's magic number
/// (pcap in either byte order and time precision, or pcapng). Needs 4 bytes.
bool is_capture_magic(const unsigned char *bytes, size_t len);

/// Decodes every frame of the capture on fd, whose first `head_len` bytes
/// were already read into `head`, with EtherType `ethertype`. 0 at its end
/// or when the pipeline has stopped; -1 with *error "NAME: REASON" when
/// libpcap cannot read it (a truncated file among others) or the pipeline
/// fails.
int read_capture(int fd, const std::string &name, const char *head, size_t head_len,
                 uint16_t ethertype, Pipeline *pipeline, Progress *progress, std::string *error);
