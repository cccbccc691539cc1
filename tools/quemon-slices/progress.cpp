/*
 * Keeps a single terminal line up to date from a monotonic clock, so changes to the wall clock do
 * not disturb it; progress_start must come first, as ticks do nothing until it sets enabled.
 */
#include "tools/quemon-slices/progress.hpp"

#include <stdio.h>
#include <time.h>
#include <unistd.h>

namespace {

double now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

void progress_start(Progress *p, const char *name) {
  p->enabled = isatty(STDERR_FILENO) == 1;
  p->name = name;
  p->start = now();
  p->next = p->start + 1.0;
}

void progress_tick(Progress *p, uint64_t events, uint64_t bytes) {
  if (!p->enabled) return;
  const double t = now();
  if (t < p->next) return;
  // Counted from this display, so ticks that came late are not made up for.
  p->next = t + 0.25;
  p->shown = true;
  fprintf(stderr, "\r%s: %.1f M events, %llu MiB read, %.0f s\033[K", p->name,
          static_cast<double>(events) / 1e6, static_cast<unsigned long long>(bytes >> 20),
          t - p->start);
  fflush(stderr);
}

void progress_end(Progress *p) {
  if (!p->shown) return;
  fputs("\r\033[K", stderr);
  fflush(stderr);
  p->shown = false;
}
