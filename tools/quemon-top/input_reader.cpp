#include "tools/quemon-top/input_reader.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "monitor/decoder.hpp"
#include "monitor/settings.hpp"
#include "tools/quemon-slices/capture_input.hpp"
#include "tools/quemon-slices/frame_snapshot.hpp"
#include "tools/quemon-slices/pcap_stretches.hpp"
#include "tools/quemon-slices/report_line.hpp"
#include "tools/quemon-top/capture_stretches.hpp"
#include "tools/quemon-top/input_bytes.hpp"

namespace {

constexpr size_t kChunk = kReadChunk;
constexpr uint64_t kFileBacklogLimit = 8 << 20;

// ---- Batches ---------------------------------------------------------------

// The batches on their way, oldest first; line blocks are parsed on
// worker threads meanwhile. At most kAhead wait, so a view that falls
// behind holds its input back (the pipe fills) instead of its memory growing.
class BatchQueue {
 public:
  static constexpr size_t kAhead = 8;

  void push(std::future<EventBatch> batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kAhead; });
    queue_.push_back(std::move(batch));
    changed_.notify_all();
  }
  void push_ready(EventBatch batch) {
    std::promise<EventBatch> done;
    done.set_value(std::move(batch));
    push(done.get_future());
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  /// The next batch; false once closed and empty.
  bool pop(EventBatch *out) {
    std::future<EventBatch> next;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (queue_.empty()) return false;
      next = std::move(queue_.front());
      queue_.pop_front();
      changed_.notify_all();
    }
    *out = next.get();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::future<EventBatch>> queue_;
  bool closed_ = false;
};

// The same batches, shared, on their way to one of the stages that take
// every batch in order. Bounded as BatchQueue is, for the same reason.
class StageQueue {
 public:
  void push(std::shared_ptr<const EventBatch> batch) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < BatchQueue::kAhead; });
    queue_.push_back(std::move(batch));
    changed_.notify_all();
  }
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }
  bool pop(std::shared_ptr<const EventBatch> *out) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return false;
    *out = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<const EventBatch>> queue_;
  bool closed_ = false;
};

void feed_summary(StageQueue *queue, InputShared *s) {
  std::shared_ptr<const EventBatch> b;
  std::string ignored;  // without an event table nothing in the pipeline fails
  while (queue->pop(&b)) {
    std::lock_guard<std::mutex> lock(s->summary_mutex);
    for (const ReportEvent &ev : b->events) pipeline_event(&s->pipeline, ev, &ignored);
  }
}

void feed_delays(StageQueue *queue, InputShared *s) {
  std::shared_ptr<const EventBatch> b;
  while (queue->pop(&b)) {
    std::lock_guard<std::mutex> lock(s->delays_mutex);
    interval_delays_take(&s->interval_delays, &s->delay_pipeline, *b);
  }
}

// Each batch, in input order, to the live counters here, and to the
// summary and to the delays on threads of their own: three serial
// consumers of every event side by side instead of one after the other.
void apply_batches(BatchQueue *queue, InputShared *s) {
  StageQueue to_summary, to_delays;
  std::thread summary(feed_summary, &to_summary, s);
  std::thread delays(feed_delays, &to_delays, s);
  EventBatch b;
  while (queue->pop(&b)) {
    auto batch = std::make_shared<const EventBatch>(std::move(b));
    to_summary.push(batch);
    to_delays.push(batch);
    std::lock_guard<std::mutex> lock(s->mutex);
    for (const ReportEvent &ev : batch->events) live_take(&s->counts, ev);
    s->counts.lines += batch->lines;
    s->counts.total_lines += batch->lines;
    s->counts.refused_lines += batch->refused;
    s->counts.frames += batch->frames;
    s->counts.total_frames += batch->frames;
    s->counts.empty_frames += batch->empty_frames;
    if (!batch->last_refused.empty()) s->last_refused = batch->last_refused;
  }
  to_summary.close();
  to_delays.close();
  summary.join();
  delays.join();
}

// ---- Report lines ----------------------------------------------------------

// One whole line (without its newline) that the fast road did not take.
void judge_line(EventBatch *b, const char *text, size_t len) {
  ReportEvent ev;
  std::string why;
  ++b->lines;
  if (parse_report_line(text, len, &ev, &why)) {
    b->events.push_back(ev);
  } else if (!is_skipped_line(text, len)) {
    ++b->refused;
    b->last_refused = shown_line(text, len);
  }
}

// Every line of a block that ends at a newline (or, at the end of the
// input, the last line without one).
EventBatch parse_block(const std::vector<char> &block) {
  EventBatch b;
  b.events.reserve(block.size() / 40);
  const char *p = block.data();
  const char *const end = p + block.size();
  while (p < end) {
    ReportEvent ev;
    const char *next;
    if (parse_quemon_line(p, end, &ev, &next)) {
      ++b.lines;
      b.events.push_back(ev);
      p = next;
      continue;
    }
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    const char *line_end = nl != nullptr ? nl : end;
    judge_line(&b, p, static_cast<size_t>(line_end - p));
    p = line_end + 1;
  }
  return b;
}

void submit_block(BatchQueue *queue, std::vector<char> block) {
  queue->push(
      std::async(std::launch::async, [blk = std::move(block)]() { return parse_block(blk); }));
}

void read_lines(Reader *r, BatchQueue *queue, const char *head, size_t head_len) {
  // A line longer than this is refused whole and its bytes dropped up to
  // its newline, so that memory does not follow the input.
  constexpr size_t kLongLine = 2 * kChunk;
  std::vector<char> carry(head, head + head_len);  // the partial line so far
  bool overlong = false;
  while (true) {
    std::vector<char> block(carry.size() + kChunk);
    memcpy(block.data(), carry.data(), carry.size());
    const ssize_t n = next_bytes(r, block.data() + carry.size(), kChunk);
    if (n == kStopped) return;
    if (n < 0) {
      input_fail(r, r->src->name + ": " + strerror(errno));
      return;
    }
    if (n == 0) break;
    block.resize(carry.size() + static_cast<size_t>(n));
    carry.clear();
    size_t from = 0;
    if (overlong) {
      const char *nl = static_cast<const char *>(memchr(block.data(), '\n', block.size()));
      if (nl == nullptr) continue;
      overlong = false;
      from = static_cast<size_t>(nl - block.data()) + 1;
    }
    size_t last = block.size();
    while (last > from && block[last - 1] != '\n') --last;
    carry.assign(block.begin() + static_cast<long>(last), block.end());
    if (last > from) {
      block.resize(last);
      if (from != 0) block.erase(block.begin(), block.begin() + static_cast<long>(from));
      submit_block(queue, std::move(block));
    }
    if (carry.size() >= kLongLine) {
      EventBatch refused;
      refused.lines = refused.refused = 1;
      refused.last_refused = shown_line(carry.data(), 60) + " (a line of over 2 MiB)";
      queue->push_ready(std::move(refused));
      carry.clear();
      overlong = true;
    }
  }
  // The last line may lack its newline.
  if (!carry.empty() && !overlong) submit_block(queue, std::move(carry));
}

// ---- Capture stream --------------------------------------------------------

// The descriptor as a stdio stream for libpcap, the bytes already read put
// back in front; its reads wait as next_bytes does, and a stop reads as
// the end of the stream. Decoded events gather in `pending` and go to the
// applier in batches, and whenever the input runs dry, so that a slow
// stream shows at once.
struct Stream {
  Reader *reader;
  BatchQueue *queue;
  const char *head;
  size_t head_len;
  size_t head_used;
  EventBatch pending;
};

constexpr size_t kBatchEvents = 1 << 15;

void flush_pending(Stream *s) {
  if (s->pending.events.empty() && s->pending.frames == 0) return;
  s->queue->push_ready(std::move(s->pending));
  s->pending = EventBatch{};
  s->pending.events.reserve(kBatchEvents + 1024);
  s->pending.frame_marks.reserve(kBatchEvents / 8);
}

ssize_t stream_read(void *cookie, char *buf, size_t size) {
  Stream *s = static_cast<Stream *>(cookie);
  if (s->head_used < s->head_len) {
    const size_t n = std::min(size, s->head_len - s->head_used);
    memcpy(buf, s->head + s->head_used, n);
    s->head_used += n;
    return static_cast<ssize_t>(n);
  }
  if (s->reader->shared->measurable && input_backlog(*s->reader) == 0) {
    flush_pending(s);
  }
  const ssize_t n = next_bytes(s->reader, buf, size);
  if (n == kStopped) return 0;
  return n;
}

void take_event(const QueueEvent &e, void *ctx) {
  EventBatch *b = static_cast<EventBatch *>(ctx);
  b->events.push_back(
      ReportEvent{e.type, e.queue, static_cast<uint8_t>(e.length), e.time, e.packets, e.size});
}

void read_capture_stream(Reader *r, BatchQueue *queue, const char *head, size_t head_len) {
  InputShared *s = r->shared;
  Stream stream = {r, queue, head, head_len, 0, EventBatch{}};
  stream.pending.events.reserve(kBatchEvents + 1024);
  stream.pending.frame_marks.reserve(kBatchEvents / 8);
  cookie_io_functions_t io = {};
  io.read = stream_read;
  FILE *file = fopencookie(&stream, "r", io);
  if (file == nullptr) {
    input_fail(r, r->src->name + ": " + strerror(errno));
    return;
  }
  setvbuf(file, nullptr, _IOFBF, kChunk);
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t *pcap = pcap_fopen_offline(file, errbuf);
  if (pcap == nullptr) {
    fclose(file);
    if (!r->stopped)
      input_fail(r, r->src->name + ": not a capture file libpcap can read: " + errbuf);
    return;
  }
  cap_ethertype = r->src->ethertype;
  if (!link_layout_of(pcap_datalink(pcap), &link_layout)) {
    const char *type = pcap_datalink_val_to_name(pcap_datalink(pcap));
    input_fail(r, r->src->name + ": cannot decode link type " +
                      (type != nullptr ? type : "unknown") +
                      ": only Ethernet and Linux cooked captures");
    pcap_close(pcap);
    return;
  }
  while (true) {
    pcap_pkthdr *header;
    const u_char *bytes;
    const int got = pcap_next_ex(pcap, &header, &bytes);
    if (got == 1) {
      EventBatch &b = stream.pending;
      const size_t before = b.events.size();
      FrameMark mark;
      if (frame_snapshot(bytes, header->caplen, header->len, link_layout, cap_ethertype,
                         &mark.snapshot)) {
        mark.first_event = static_cast<uint32_t>(before);
        b.frame_marks.push_back(mark);
      }
      decode_frame_events(bytes, header->caplen, header->len, take_event, &b);
      ++b.frames;
      if (b.events.size() == before) ++b.empty_frames;
      if (b.events.size() >= kBatchEvents) flush_pending(&stream);
      continue;
    }
    if (got == PCAP_ERROR && !r->stopped) {
      flush_pending(&stream);
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->broken = pcap_geterr(pcap);
      }
      drain(r);
    }
    break;
  }
  flush_pending(&stream);
  pcap_close(pcap);  // closes the stream too
}

// The stretched road: the summary's pipeline with a delay road of its own,
// set up as quemon-slices sets up its summary's, so that the summary is
// the same table.
void read_stretched(Reader *r, InputShared *shared, const char *head, size_t head_len) {
  {
    std::scoped_lock lock(shared->summary_mutex, shared->delays_mutex);
    shared->run_road = std::make_unique<DelayRoad>();
    delay_road_init(shared->run_road.get(), 0xFF, 0, UINT64_MAX, &shared->pipeline.slicer, nullptr);
    shared->pipeline.delays = shared->run_road.get();
    shared->stretched = true;
  }
  {
    std::lock_guard<std::mutex> lock(shared->run_mutex);
    shared->handed_whole = shared->merged_to = 24;  // the file header's end
  }
  read_capture_in_stretches(r, head, head_len);
}

}  // namespace

void input_prepare(const InputSource &src, InputShared *shared) {
  struct stat st;
  const bool is_pipe = fstat(src.fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  if (is_pipe && S_ISFIFO(st.st_mode)) {
    // A larger pipe saves most of the switches between writer and reader;
    // a refusal (the system's pipe-max-size) only costs speed.
    (void)fcntl(src.fd, F_SETPIPE_SZ, static_cast<int>(kChunk));
  }
  shared->measurable = is_pipe || src.follow;
  if (is_pipe && S_ISFIFO(st.st_mode)) {
    const int size = fcntl(src.fd, F_GETPIPE_SZ);
    shared->backlog_limit = size > 0 ? static_cast<uint64_t>(size) / 2 : 32768;
  } else if (is_pipe) {
    shared->backlog_limit = 1 << 20;
  } else {
    shared->backlog_limit = kFileBacklogLimit;
  }
  pipeline_init(&shared->pipeline, Selection{}, false, 1, nullptr, false);
  // The summary's queueing delays, over every queue and the whole run, are
  // matched by a pipeline of their own that selects nothing else, so that
  // the matching and the slices run side by side. input_end_delays hands
  // them to the summary's pipeline.
  Selection none;
  none.queues = 0;
  pipeline_init(&shared->delay_pipeline, none, false, 1, nullptr, false);
  shared->road = std::make_unique<DelayRoad>();
  delay_road_init(shared->road.get(), 0xFF, 0, UINT64_MAX, nullptr, nullptr);
  shared->delay_pipeline.delays = shared->road.get();
  interval_delays_init(&shared->interval_delays, &shared->delay_pipeline);
}

void input_run(InputSource src, InputShared *shared) {
  Reader r;
  r.src = &src;
  r.shared = shared;
  struct stat st;
  r.is_pipe = fstat(src.fd, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
  char head[4];
  size_t head_len = 0;
  bool at_end = false;
  while (head_len < sizeof head) {
    const ssize_t n = next_bytes(&r, head + head_len, sizeof head - head_len);
    if (n == kStopped || n == 0) {
      at_end = true;
      break;
    }
    if (n < 0) {
      input_fail(&r, src.name + ": " + strerror(errno));
      at_end = true;
      break;
    }
    head_len += static_cast<size_t>(n);
  }
  const bool capture = is_capture_magic(reinterpret_cast<const unsigned char *>(head), head_len);
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->kind = capture ? InputKind::kCapture : InputKind::kLines;
  }
  if (capture && is_classic_pcap(reinterpret_cast<const unsigned char *>(head), head_len)) {
    read_stretched(&r, shared, head, head_len);
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->ended = true;
    return;
  }
  shared->delay_pipeline.delay_frames = capture;  // no other thread has it yet
  BatchQueue queue;
  std::thread applier(apply_batches, &queue, shared);
  if (capture) {
    read_capture_stream(&r, &queue, head, head_len);
  } else if (!at_end) {
    read_lines(&r, &queue, head, head_len);
  } else if (head_len != 0 && !r.stopped) {
    submit_block(&queue, std::vector<char>(head, head + head_len));
  }
  queue.close();
  applier.join();
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->ended = true;
}

void input_end_delays(InputShared *shared) {
  if (shared->stretched) return;  // the summary's pipeline has its delays already
  shared->pipeline.delays = shared->delay_pipeline.delays;
  shared->pipeline.delay_frames = shared->delay_pipeline.delay_frames;
  shared->delay_pipeline.delays = nullptr;
}

void input_close_delays(InputShared *shared, QueueDelays out[kViewQueues]) {
  {
    std::lock_guard<std::mutex> lock(shared->delays_mutex);
    if (!shared->stretched) {
      interval_delays_close(&shared->interval_delays, &shared->delay_pipeline, out);
      return;
    }
  }
  stretched_close_delays(shared, out);
}

bool input_board_time(InputShared *shared, uint64_t *first, uint64_t *latest) {
  {
    std::lock_guard<std::mutex> lock(shared->summary_mutex);
    if (!shared->stretched) {
      const Slicer &slicer = shared->pipeline.slicer;
      *first = slicer.t0;
      *latest = slicer.latest;
      return slicer.started;
    }
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  *first = shared->board_first;
  *latest = shared->board_latest;
  return shared->board_started;
}

bool input_kept_up(InputShared *shared) {
  const bool waited = shared->waited.exchange(false, std::memory_order_relaxed);
  const uint64_t least = shared->least_backlog.exchange(UINT64_MAX, std::memory_order_relaxed);
  if (!shared->measurable || waited || shared->idle.load(std::memory_order_relaxed)) return true;
  // No read at all in the interval counts as keeping up only when nothing waits.
  return least < shared->backlog_limit;
}
