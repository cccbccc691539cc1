// quemon-top: a live view of the board's queues while a run goes on, from
// quemon's report lines or a capture stream, redrawn every interval on a
// terminal, or logged a line per queue and interval elsewhere. At the end
// (q, Ctrl-C, or the end of the input) it prints the whole run's summary,
// the same table as quemon-slices --summary-text.
//
// One thread reads and counts, so that neither drawing nor a slow terminal
// ever holds up the program writing the input; this thread draws and
// takes the keys.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lib/cli/option_refusal.hpp"
#include "tools/quemon-slices/tables.hpp"
#include "tools/quemon-top/input_reader.hpp"
#include "tools/quemon-top/options.hpp"
#include "tools/quemon-top/plain_log.hpp"
#include "tools/quemon-top/screen.hpp"
#include "tools/quemon-top/view_state.hpp"

namespace {

volatile sig_atomic_t g_signalled = 0;
int g_signal_pipe[2] = {-1, -1};

void on_signal(int) {
  g_signalled = 1;
  const int saved = errno;
  const char byte = 1;
  (void)!write(g_signal_pipe[1], &byte, 1);
  errno = saved;
}

double now_seconds() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Closes the interval: the figures, the input's state, the history.
void close_interval(InputShared *shared, ViewState *v, double start, double *last_close) {
  const double now = now_seconds();
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    v->last = live_close_interval(&shared->counts);
    v->kind = shared->kind;
    v->broken = shared->broken;
    v->last_refused = shared->last_refused;
  }
  // The run's board time starts where the summary's does: events from
  // before the first timestamp record carry only 19 bits of time.
  uint64_t first = 0, latest = 0;
  if (input_board_time(shared, &first, &latest)) {
    v->last.first_time = first;
    v->last.latest_time = latest;
  }
  input_close_delays(shared, v->last.delays);
  v->kept_up = input_kept_up(shared);
  if (!v->kept_up) ++v->behind_intervals;
  v->seconds = now - *last_close;
  *last_close = now;
  v->elapsed = now - start;
  ++v->intervals;
  history_add(&v->history, v->last);
}

bool input_ended(InputShared *shared) {
  std::lock_guard<std::mutex> lock(shared->mutex);
  return shared->ended;
}

// Waits up to wait_ms for a signal (plain mode has no keys).
void wait_plain(int wait_ms) {
  pollfd p = {g_signal_pipe[0], POLLIN, 0};
  if (poll(&p, 1, wait_ms) > 0) {
    char drained[16];
    (void)!read(g_signal_pipe[0], drained, sizeof drained);
  }
}

std::string input_totals(const ViewState &v) {
  std::string line = "Input: " + std::to_string(v.last.total_events) + " events";
  if (v.kind == InputKind::kCapture) {
    line += " from " + std::to_string(v.last.total_frames) + " frames (" +
            std::to_string(v.last.empty_frames) + " without events)";
    if (!v.broken.empty()) line += "; the capture stream broke: " + v.broken;
  } else {
    line += " from " + std::to_string(v.last.total_lines) + " lines (" +
            std::to_string(v.last.refused_lines) + " refused)";
  }
  if (v.measurable) {
    line += "; behind in " + std::to_string(v.behind_intervals) + " of " +
            std::to_string(v.intervals) + " intervals";
  }
  return line + ".\n";
}

}  // namespace

int main(int argc, char **argv) {
  const TopOptions o = parse_top_options(argc, argv);
  // The terminal's character set only, for the block characters: numbers
  // keep their '.' whatever the user's locale, as in quemon-slices' tables.
  setlocale(LC_CTYPE, "");

  InputSource src;
  src.ethertype = o.ethertype;
  src.follow = o.follow;
  if (o.input.empty()) {
    if (isatty(STDIN_FILENO)) {
      usage_fault("quemon-top",
                  "standard input is a terminal: pipe quemon's lines or a capture into it, or "
                  "name a FILE");
    }
    src.fd = STDIN_FILENO;
    src.name = "(standard input)";
  } else {
    src.name = o.input;
    src.fd = open(o.input.c_str(), O_RDONLY | O_CLOEXEC);
    if (src.fd < 0) {
      fprintf(stderr, "quemon-top: %s: %s\n", o.input.c_str(), strerror(errno));
      return 1;
    }
  }
  int stop_pipe[2];
  if (pipe2(stop_pipe, O_CLOEXEC) != 0 || pipe2(g_signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    fprintf(stderr, "quemon-top: pipe: %s\n", strerror(errno));
    return 1;
  }
  src.stop_fd = stop_pipe[0];
  // Our own handlers before ncurses starts: it then leaves them alone, and
  // Ctrl-C ends the view the way q does.
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGHUP, &sa, nullptr);

  InputShared shared;
  input_prepare(src, &shared);
  ViewState v;
  v.source = o.input.empty() ? "standard input" : o.input;
  v.follow = o.follow;
  v.measurable = shared.measurable;
  v.units.clock_hz = o.clock_hz;
  v.clock_from = o.clock_from;

  const bool terminal = isatty(STDOUT_FILENO) && screen_open();
  if (isatty(STDOUT_FILENO) && !terminal) {
    fprintf(stderr, "quemon-top: cannot drive this terminal (TERM=%s): plain lines instead\n",
            getenv("TERM") != nullptr ? getenv("TERM") : "");
  }
  const double start = now_seconds();
  double last_close = start;
  double next_tick = start + o.interval;
  std::thread reader(input_run, src, &shared);
  if (terminal) {
    screen_draw(v);
  } else {
    plain_log_title(stdout);
  }

  while (!g_signalled) {
    const bool ended = input_ended(&shared);
    const double now = now_seconds();
    if (ended || now >= next_tick) {
      close_interval(&shared, &v, start, &last_close);
      // After a stall (a suspended process), start afresh rather than
      // catching up with a burst of intervals.
      next_tick = now - next_tick > o.interval ? now + o.interval : next_tick + o.interval;
      if (!terminal) {
        plain_log_interval(stdout, v);
      } else if (!v.paused) {
        screen_draw(v);
      }
      if (ended) break;
      continue;
    }
    const int wait_ms = std::max(1, std::min(50, static_cast<int>((next_tick - now) * 1000) + 1));
    if (!terminal) {
      wait_plain(wait_ms);
      continue;
    }
    const int key = screen_key(wait_ms);
    if (key == 'q' || key == 'Q') break;
    if (key == ' ') {
      v.paused = !v.paused;
      screen_draw(v);
    } else if (key == 'R' || key == 12) {  // a resize, or Ctrl-L
      screen_draw(v);
    }
  }

  const char byte = 1;
  (void)!write(stop_pipe[1], &byte, 1);
  reader.join();
  if (terminal) screen_close();
  if (shared.failed) {
    fprintf(stderr, "quemon-top: %s\n", shared.error.c_str());
    return 1;
  }
  {
    std::lock_guard<std::mutex> lock(shared.mutex);
    // The events since the last interval closed count in the totals too.
    const IntervalFigures rest = live_close_interval(&shared.counts);
    v.last = rest;
    v.kind = shared.kind;
    v.broken = shared.broken;
  }
  input_end_delays(&shared);
  std::string error;
  if (pipeline_finish(&shared.pipeline, &error) != 0) {
    fprintf(stderr, "quemon-top: %s\n", error.c_str());
    return 1;
  }
  const std::string summary =
      summary_text(shared.pipeline, o.clock_hz, o.clock_from) + input_totals(v);
  pipeline_free(&shared.pipeline);
  pipeline_free(&shared.delay_pipeline);
  fputs(summary.c_str(), stdout);
  return fflush(stdout) == 0 ? 0 : 1;
}
