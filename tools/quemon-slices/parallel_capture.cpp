#include "tools/quemon-slices/parallel_capture.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/quemon-slices/capture_frames.hpp"
#include "tools/quemon-slices/pcap_stretches.hpp"

namespace {

struct Slot {
  CaptureStretch stretch;
  Pipeline pipeline;
  std::unique_ptr<DelayRoad> road = std::make_unique<DelayRoad>();
  FrameFeed feed;
  std::string error;
  bool done = false;
  bool prepared = false;  // its buffer made ready by the worker of its number
};

struct Shared {
  std::mutex mutex;
  // Each waits on its own: a worker for its turn to read (the read before
  // it done, or a slot merged), the merging thread for a stretch analysed.
  // One for all woke every thread at each step.
  std::condition_variable turn;
  std::condition_variable analysed;
  std::vector<Slot> slots;
  uint64_t filled = 0;  // stretches below this index are read
  uint64_t merged = 0;  // ... merged (their slots free again)
  uint64_t first = 0;   // the first stretch the workers read
  int reader = -1;      // the worker inside a read, -1 for none
  bool read_all = false;
  bool read_failed = false;
  bool quit = false;
  std::string read_error;
  StretchPlan plan;
  bool anchored = false;
  uint64_t anchor = 0;
  PcapStretches *input = nullptr;
  const StretchRun *how = nullptr;

  Slot &slot(uint64_t index) { return slots[index % slots.size()]; }
};

// Bytes of a stretch taken on one thread while the run settles.
constexpr size_t kSettlingStretchBytes = 64 << 10;

// The shortest stretch cut near the end of the input: below, merging the
// stretches costs more than it saves.
constexpr uint64_t kLeastTailBytes = 256 << 10;

// A run's shared state left to a worker still inside read(2) when the run
// failed: kept where the leak checker sees it, as the process ends soon.
Shared *left_behind = nullptr;

// Threads that merge the eight queues of a stretch side by side with the
// merging thread: with long queues the pairing of a stretch's removes with
// the stores before it is most of the merge.
class QueuePool {
 public:
  explicit QueuePool(unsigned helpers) {
    for (unsigned k = 0; k < helpers; ++k) threads_.emplace_back([this] { work(); });
  }
  ~QueuePool() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      quit_ = true;
      changed_.notify_all();
    }
    for (std::thread &t : threads_) t.join();
  }
  static void run(void *ctx, void (*task)(void *arg, unsigned queue), void *arg) {
    static_cast<QueuePool *>(ctx)->run_all(task, arg);
  }

 private:
  void run_all(void (*task)(void *, unsigned), void *arg) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      task_ = task;
      arg_ = arg;
      next_ = 0;
      left_ = kDelayQueues;
      ++round_;
      changed_.notify_all();
    }
    take_queues();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return left_ == 0; });
  }
  // Queues of the round until none is left.
  void take_queues() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (next_ < kDelayQueues) {
      const unsigned q = next_++;
      lock.unlock();
      task_(arg_, q);
      lock.lock();
      if (--left_ == 0) changed_.notify_all();
    }
  }
  void work() {
    uint64_t seen = 0;
    while (true) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return quit_ || round_ != seen; });
        if (quit_) return;
        seen = round_;
      }
      take_queues();
    }
  }

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  void (*task_)(void *, unsigned) = nullptr;
  void *arg_ = nullptr;
  unsigned next_ = kDelayQueues;
  unsigned left_ = 0;
  uint64_t round_ = 0;
  bool quit_ = false;
};

// Feeds every frame of a stretch into the pipeline of `feed`.
int feed_stretch(FrameFeed *feed, const CaptureStretch &s) {
  for (const StretchFrame &f : s.frames) {
    if (feed_frame(feed, s.bytes.data() + f.offset, f.caplen, f.len) != 0) return -1;
  }
  return 0;
}

// The bytes of the next stretch: near the end of an input of known length,
// a share of what is left, so that no thread is left with a long last
// stretch while the others wait.
size_t next_stretch_bytes(const Shared &sh) {
  const StretchRun &how = *sh.how;
  if (how.input_bytes <= sh.input->read) return how.stretch_bytes;
  const uint64_t share = (how.input_bytes - sh.input->read) / (uint64_t{how.jobs} * 2);
  const uint64_t least = std::min<uint64_t>(kLeastTailBytes, how.stretch_bytes);
  return static_cast<size_t>(std::clamp<uint64_t>(share, least, how.stretch_bytes));
}

void analyse(Shared *sh, Slot *slot, const uint64_t *anchor) {
  const StretchRun &how = *sh->how;
  if (how.analyse != nullptr)
    how.analyse(how.ctx, slot->stretch, slot->stretch.index % sh->slots.size());
  pipeline_init_stretch(&slot->pipeline, sh->plan, slot->road.get(), anchor);
  slot->feed = FrameFeed{};
  slot->feed.pipeline = &slot->pipeline;
  slot->feed.layout = sh->input->layout;
  slot->feed.ethertype = sh->input->ethertype;
  slot->feed.time = slot->stretch.start;
  slot->feed.error = &slot->error;
  if (feed_stretch(&slot->feed, slot->stretch) == 0 && slot->pipeline.delays != nullptr) {
    // The stretch's own matches into its histograms and slices.
    delay_flush(&slot->pipeline.delays->matcher);
  }
}

// A worker reads the next stretch itself, then analyses it: its bytes are
// then in the caches of the core that walks them. Read on another core,
// they had to cross to it, which on two cores cost a tenth of the walk.
// One worker reads at a time, in the stretches' order.
void work(Shared *sh, int worker) {
  // The first stretches' buffers are fresh memory: each worker takes one's
  // from the kernel side by side with the others, rather than each read
  // waiting for it in turn. That stretch is not read before. An input that
  // comes as it happens is not waiting on the reads, and may never fill
  // the buffers: its pages are taken as its reads come.
  Slot &own = sh->slot(sh->first + static_cast<uint64_t>(worker));
  if (!sh->how->eager) pcap_stretch_prepare(&own.stretch, sh->how->stretch_bytes);
  std::unique_lock<std::mutex> lock(sh->mutex);
  own.prepared = true;
  sh->turn.notify_one();
  while (true) {
    if (sh->quit || sh->read_all) return;
    const uint64_t index = sh->filled;
    const bool unprepared = index - sh->first < sh->how->jobs && !sh->slot(index).prepared;
    if (sh->reader >= 0 || index - sh->merged >= sh->slots.size() || unprepared) {
      sh->turn.wait(lock);
      continue;
    }
    sh->reader = worker;
    Slot &slot = sh->slot(index);
    const size_t bytes = next_stretch_bytes(*sh);
    lock.unlock();
    std::string error;
    const int got = pcap_stretches_next(sh->input, bytes, sh->how->eager, &slot.stretch, &error);
    lock.lock();
    sh->reader = -1;
    if (got <= 0) {
      sh->read_all = true;
      sh->read_failed = got < 0;
      sh->read_error = error;
      sh->turn.notify_all();
      sh->analysed.notify_all();
      return;
    }
    slot.done = false;
    sh->filled = index + 1;
    // Every waiting worker waits for the same: one woken can read next,
    // or none can until a slot is merged, which wakes one again.
    sh->turn.notify_one();
    const bool anchored = sh->anchored;
    const uint64_t anchor = sh->anchor;
    lock.unlock();
    analyse(sh, &slot, anchored ? &anchor : nullptr);
    lock.lock();
    slot.done = true;
    sh->analysed.notify_all();
  }
}

// Whether the stretch's pipeline, made without the run's, is what the run's
// would have made of the same frames.
bool mergeable(const Pipeline &run, const Slot &slot, bool anchored) {
  const FrameFeed &f = slot.feed;
  // Every time at or after the run's latest: the stretch's steps back are
  // then the ones the run would have seen.
  if (f.any_event && (f.min_time < kEarlyWindow || f.min_time < run.span.high)) return false;
  // Slices begun on their own cannot be laid over the run's.
  if (run.slicer.started && slot.pipeline.slicer.started && !anchored) return false;
  const DelayRoad *d = run.delays;
  if (d == nullptr || !f.snapshot_seen || f.first_untimed == 0) return true;
  // A loss just before the stretch: its first events before their first
  // record are not timed, which the stretch could not know.
  for (int q = 0; q < kDelayQueues; ++q) {
    const QueueMatch &c = d->matcher.queues[q];
    const QueueMatch &s = slot.road->matcher.queues[q];
    if (c.started && s.started &&
        (c.packets != s.entry_packets || (c.size != s.entry_size && (d->clamped >> q & 1) == 0))) {
      return false;
    }
  }
  return true;
}

}  // namespace

int read_capture_stretches(int fd, const std::string &name, const char *head, size_t head_len,
                           uint16_t ethertype, Pipeline *pipeline, Progress *progress,
                           const StretchRun &how, std::string *error) {
  PcapStretches input;
  input.read_fn = how.read;
  input.read_ctx = how.ctx;
  if (pcap_stretches_open(&input, fd, name, head, head_len, ethertype, error) != 0) return -1;
  // A slot for each worker's stretch, and two for stretches analysed ahead
  // of the merge, which takes them in order, while an earlier one is still
  // in the works. Not more: a slot's buffer is fresh memory, which on a
  // short capture costs as much as a part of the analysis.
  const size_t slots = std::min<size_t>(size_t{how.jobs} + 2, 64);
  if (how.begin != nullptr) how.begin(how.ctx, slots);
  pipeline->delay_frames = true;
  FrameFeed run;
  run.pipeline = pipeline;
  run.layout = input.layout;
  run.ethertype = ethertype;
  run.error = error;
  // On one thread until the run has settled.
  CaptureStretch first;
  while (!pipeline_settled(*pipeline)) {
    // Small: the run usually settles within its first frames.
    const size_t bytes = std::min(how.stretch_bytes, kSettlingStretchBytes);
    const int got = pcap_stretches_next(&input, bytes, how.eager, &first, error);
    if (got <= 0) return got;
    const size_t slot = first.index % slots;
    if (how.analyse != nullptr) how.analyse(how.ctx, first, slot);
    run.time = first.start;
    if (feed_stretch(&run, first) != 0) return -1;
    if (how.merged != nullptr) how.merged(how.ctx, first, slot, pipeline);
    progress_tick(progress, pipeline->events, first.read_to);
    if (pipeline->stop) return 0;
  }

  // Left behind, not freed, when the run fails while a worker reads: it
  // may still be inside a read on a pipe that has not ended.
  Shared &sh = *new Shared;
  sh.slots.resize(slots);
  sh.plan = pipeline_stretch_plan(*pipeline);
  sh.input = &input;
  sh.how = &how;
  sh.filled = sh.merged = sh.first = input.next_index;
  sh.anchored = pipeline->slicer.started;
  sh.anchor = pipeline->slicer.t0;
  std::vector<std::thread> threads;
  for (unsigned k = 0; k < how.jobs; ++k) threads.emplace_back(work, &sh, static_cast<int>(k));

  // The queues merged side by side when their matches go to the summary
  // alone.
  std::unique_ptr<QueuePool> queue_pool;
  QueueRunner runner;
  if (how.jobs > 1 && pipeline->delays != nullptr && pipeline->delays->csv == nullptr &&
      !pipeline->slicer.keep_delays) {
    queue_pool = std::make_unique<QueuePool>(std::min(how.jobs, unsigned{kDelayQueues}) - 1);
    runner = {QueuePool::run, queue_pool.get()};
  }
  int status = 0;
  for (uint64_t index = sh.merged;; ++index) {
    std::unique_lock<std::mutex> lock(sh.mutex);
    sh.analysed.wait(lock, [&] {
      return (index < sh.filled && sh.slot(index).done) || (sh.read_all && index >= sh.filled);
    });
    if (index >= sh.filled) {
      if (sh.read_failed) {
        *error = sh.read_error;
        status = -1;
      }
      break;
    }
    Slot &slot = sh.slot(index);
    lock.unlock();
    if (!slot.error.empty()) {
      *error = slot.error;
      status = -1;
      break;
    }
    const bool anchored = slot.pipeline.slicer.anchored;
    if (mergeable(*pipeline, slot, anchored)) {
      pipeline_merge(pipeline, &slot.pipeline, slot.feed.snapshot_seen,
                     queue_pool != nullptr ? &runner : nullptr);
    } else {
      run.time = slot.stretch.start;
      if (feed_stretch(&run, slot.stretch) != 0) {
        status = -1;
        break;
      }
    }
    if (how.merged != nullptr) how.merged(how.ctx, slot.stretch, index % slots, pipeline);
    progress_tick(progress, pipeline->events, slot.stretch.read_to);
    lock.lock();
    sh.merged = index + 1;
    if (!sh.anchored && pipeline->slicer.started) {
      sh.anchored = true;
      sh.anchor = pipeline->slicer.t0;
    }
    sh.turn.notify_one();
  }
  int reader;
  {
    std::lock_guard<std::mutex> lock(sh.mutex);
    sh.quit = true;
    sh.turn.notify_all();
    sh.analysed.notify_all();
    reader = sh.reader;
  }
  if (status != 0 && reader >= 0) {
    left_behind = &sh;
    for (size_t k = 0; k < threads.size(); ++k) {
      if (static_cast<int>(k) == reader) {
        threads[k].detach();
      } else {
        threads[k].join();
      }
    }
    return status;
  }
  for (std::thread &t : threads) t.join();
  for (Slot &slot : sh.slots) pipeline_free(&slot.pipeline);
  delete &sh;
  return status;
}
