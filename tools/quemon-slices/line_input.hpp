// Reading quemon's report lines from a descriptor into the pipeline.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include "tools/quemon-slices/progress.hpp"
#include "tools/quemon-slices/run_pipeline.hpp"

/// Reads lines from fd to its end, `head` (bytes already read from fd) first,
/// and hands every report line's event to the pipeline; quemon's own lines
/// and blank lines are skipped. Lines end at '\n' only. 0 at the end of the
/// input or when the pipeline has stopped; -1 with *error "NAME:LINE:
/// REASON: 'TEXT'" at the first other line, "NAME: REASON" when fd cannot
/// be read, or the pipeline's error. Memory stays bounded on lines of any
/// length.
int read_report_lines(int fd, const std::string &name, const char *head, size_t head_len,
                      Pipeline *pipeline, Progress *progress, std::string *error);
