// The input thread: quemon's report lines or a capture stream, told apart
// by the first four bytes, read from a pipe or a file (followed as it grows
// with --follow) and counted into the shared counters and the run's
// pipeline (the summary's source, the delays included).
//
// A classic pcap capture is read in stretches analysed on every core
// (capture_stretches.hpp). Report lines and pcapng take the batched road:
// blocks of lines are parsed on worker threads and pcapng is decoded here;
// an applier thread counts the events batch by batch in the input's order,
// under the shared lock, so the lock is taken once a batch, and hands each
// batch to two threads more, one for the summary's pipeline and one for
// the delays.
//
// Bad input never stops it: a line that is not a report line is counted,
// and a capture stream that breaks is noted and the rest of the input read
// and thrown away, so that the program writing it is never held up. Only
// an input that cannot be read at all fails.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tools/quemon-slices/delay_road.hpp"
#include "tools/quemon-slices/run_pipeline.hpp"
#include "tools/quemon-top/delay_interval.hpp"
#include "tools/quemon-top/delay_stage.hpp"
#include "tools/quemon-top/live_counts.hpp"

enum class InputKind { kUnknown, kLines, kCapture };

/// Where the input comes from.
struct InputSource {
  int fd = 0;
  std::string name;     ///< for messages: the file, or "(standard input)"
  bool follow = false;  ///< at the end of the file, wait for more
  int stop_fd = -1;     ///< readable once the view wants the thread to end
  uint16_t ethertype = 0x9999;
};

/// What the input thread and the drawing thread share. Everything but the
/// atomics, the pipelines, the interval's delays and the stretched
/// reading's state is read and written under `mutex`.
struct InputShared {
  std::mutex mutex;
  LiveCounts counts;
  std::mutex summary_mutex;         ///< guards `pipeline`, but for a capture read in stretches
  Pipeline pipeline;                ///< the whole run, for the summary
  std::mutex delays_mutex;          ///< guards `delay_pipeline` and `interval_delays`
  Pipeline delay_pipeline;          ///< selects nothing: it only feeds `road`
  std::unique_ptr<DelayRoad> road;  ///< the summary's delays, pointed at by delay_pipeline
  IntervalDelays interval_delays;   ///< the open interval's, from the same matching
  InputKind kind = InputKind::kUnknown;
  bool ended = false;   ///< the thread is done (end of input, stop or failure)
  bool failed = false;  ///< the input could not be read: `error` says why
  std::string error;
  std::string broken;        ///< why the capture stream broke, "" while it is whole
  std::string last_refused;  ///< the latest refused line, quoted for the screen
  // Whether the reader keeps up, per interval: it either found nothing
  // waiting at some read, or the least backlog it saw stayed below the limit.
  std::atomic<bool> waited{false};
  std::atomic<uint64_t> least_backlog{UINT64_MAX};
  std::atomic<bool> idle{false};  ///< the reader waits for input right now
  uint64_t backlog_limit = 0;     ///< set by input_prepare: half the pipe, or 8 MiB of a file
  bool measurable = false;        ///< a pipe or a followed file: the backlog means something

  // A classic pcap capture read in stretches: `pipeline`, with `run_road`
  // for its delays, is then changed by the input thread alone, outside
  // summary_mutex (capture_stretches.hpp says how the drawing thread reads
  // it). Set once, under summary_mutex and delays_mutex, before the reading.
  bool stretched = false;
  std::unique_ptr<DelayRoad> run_road;
  bool board_started = false;  ///< under `mutex`: the run's slices, as last merged
  uint64_t board_first = 0, board_latest = 0;
  std::mutex run_mutex;  ///< guards what follows
  std::condition_variable run_changed;
  uint64_t handed_whole = 0;   ///< input bytes up to the last whole record handed on
  uint64_t merged_to = 0;      ///< input bytes up to the last stretch merged
  bool run_done = false;       ///< the reading is over: the pipeline stands still
  bool delays_wanted = false;  ///< the drawing thread waits for `served`
  bool delays_served = false;
  QueueDelays served[kViewQueues];
  DelayBaseline baseline;  ///< the summary's histograms at the last close
};

/// Sets up the shared state for the source (pipe size, backlog limit,
/// an empty pipeline). Call before starting the thread.
void input_prepare(const InputSource &src, InputShared *shared);

/// The thread's body: reads to the end of the input, or until stop_fd
/// becomes readable, then sets `ended`.
void input_run(InputSource src, InputShared *shared);

/// After the thread has ended: the delays go to the summary's pipeline,
/// whose pipeline_finish and tables then include them.
void input_end_delays(InputShared *shared);

/// The delays of the interval now closing, per queue; starts the next.
void input_close_delays(InputShared *shared, QueueDelays out[kViewQueues]);

/// The board time the run's slices span so far: false while they have none.
bool input_board_time(InputShared *shared, uint64_t *first, uint64_t *latest);

/// Whether the reader kept up during the interval now closing; starts the
/// next interval's measurement. Without a measurable backlog, true.
bool input_kept_up(InputShared *shared);
