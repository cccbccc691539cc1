// A progress line on standard error for a long run at a terminal: nothing
// during the first second, then "NAME: 12.3 M events, 456 MiB read" about
// four times a second, rewritten in place, and erased at the end.
#pragma once

#include <stdint.h>

struct Progress {
  bool enabled = false;   ///< standard error is a terminal
  const char *name = "";  ///< program name at the start of the line
  double start = 0;       ///< monotonic seconds at the start of the run
  double next = 0;        ///< when the line is due again
  bool shown = false;
};

/// Starts the clock; the line is shown only when standard error is a terminal.
void progress_start(Progress *p, const char *name);

/// Called often and cheaply (every read): shows the line when it is due.
void progress_tick(Progress *p, uint64_t events, uint64_t bytes);

/// Erases the line, if one was shown.
void progress_end(Progress *p);
