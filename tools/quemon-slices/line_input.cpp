#include "tools/quemon-slices/line_input.hpp"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tools/quemon-slices/report_line.hpp"

namespace {

constexpr size_t kChunk = 1 << 20;
// A line longer than this is judged from its first bytes and a few facts
// about the rest, so that memory does not follow the input.
constexpr size_t kLongLine = 1 << 20;
// Most of a failure line of quemon's that an error message repeats.
constexpr size_t kShownFailure = 512;

// What is known of a line too long to keep: its head, and what the rest
// needs for the judgement of parse_report_line and is_skipped_line.
struct LongLine {
  std::string head;  // the first kLongLine bytes
  size_t length = 0;
  bool blank = true;  // only whitespace
  char last = 0;
  int blanks = 0;       // ' ' seen
  bool numeric = true;  // "X d+ d+ d+ d+ d+" shape so far, any letter
  size_t field = 0;     // length of the current field
};

// The error for a line that is neither a report line nor one quemon prints
// besides them: quemon's own failure, told as such, or a broken line.
std::string line_error(const std::string &name, uint64_t lineno, const std::string &why,
                       const char *text, size_t len) {
  if (is_quemon_failure_line(text, len)) {
    std::string shown(text, std::min(len, kShownFailure));
    for (char &c : shown) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return "quemon failed: " + shown;
  }
  return name + ":" + std::to_string(lineno) + ": " + why + ": " + shown_line(text, len);
}

bool is_space(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || (c >= '\x1c' && c <= '\x1f');
}

void long_line_take(LongLine *l, const char *p, size_t n) {
  if (l->head.size() < kLongLine) l->head.append(p, std::min(n, kLongLine - l->head.size()));
  for (size_t i = 0; i < n; ++i) {
    const char c = p[i];
    if (l->length + i == 0) {
      l->numeric = c == 'S' || c == 'R' || c == 'D';
      l->field = 1;
    } else if (c == ' ') {
      if (l->field == 0) l->numeric = false;
      ++l->blanks;
      l->field = 0;
    } else {
      if (l->blanks == 0 || c < '0' || c > '9') l->numeric = false;
      ++l->field;
    }
    if (!is_space(c)) l->blank = false;
  }
  l->length += n;
  if (n != 0) l->last = p[n - 1];
}

// The judgement of a line too long to keep, as if it were whole.
int long_line_end(const LongLine &l, const std::string &name, uint64_t lineno, std::string *error) {
  if (l.blank) return 0;
  // Only the patterns of quemon's own lines that end in ".*" can be long.
  static const char *const kOpenEnded[] = {"Opening interface:", "i've been running for "};
  for (const char *prefix : kOpenEnded) {
    if (l.head.compare(0, strlen(prefix), prefix) == 0) return 0;
  }
  if (l.head.compare(0, 18, "Reading from file ") == 0 && l.last == '.') return 0;
  if (is_quemon_failure_line(l.head.data(), l.head.size())) {
    *error = line_error(name, lineno, "", l.head.data(), l.head.size());
    return -1;
  }
  const bool six_numbers = l.numeric && l.blanks == 5 && l.field != 0;
  *error =
      name + ":" + std::to_string(lineno) + ": " +
      (six_numbers ? "not a report line (a number of more than 20 digits)" : "not a report line") +
      ": " + shown_line(l.head.data(), l.head.size());
  return -1;
}

// The rest of the input, one line after the other, `head` first: the road
// for input that is not made of lines of ordinary length, where a line may
// be longer than any buffer.
int sequential_lines(int fd, const std::string &name, const char *head, size_t head_len,
                     uint64_t lineno, uint64_t bytes, Pipeline *pipeline, Progress *progress,
                     std::string *error) {
  // Room for the head (a whole block when a long line sent us here) and,
  // once lines are taken out of it, for a partial line and one read.
  std::vector<char> buf(std::max(kChunk + kLongLine, head_len + 1));
  memcpy(buf.data(), head, head_len);
  size_t have = head_len;  // bytes in buf
  bool at_end = false;
  bool in_long = false;
  LongLine long_line;
  std::string why;
  while (true) {
    // Every whole line in buf.
    size_t start = 0;
    const char *const filled = buf.data() + have;
    while (true) {
      ReportEvent ev;
      const char *next;
      if (!in_long && parse_quemon_line(buf.data() + start, filled, &ev, &next)) {
        ++lineno;
        start = static_cast<size_t>(next - buf.data());
        if (pipeline_event(pipeline, ev, error) != 0) return -1;
        if (pipeline->stop) return 0;
        continue;
      }
      const char *nl = static_cast<const char *>(memchr(buf.data() + start, '\n', have - start));
      if (nl == nullptr) break;
      const size_t len = static_cast<size_t>(nl - (buf.data() + start));
      ++lineno;
      const char *text = buf.data() + start;
      start += len + 1;
      if (in_long) {
        long_line_take(&long_line, text, len);
        in_long = false;
        if (long_line_end(long_line, name, lineno, error) != 0) return -1;
        long_line = LongLine{};
        continue;
      }
      if (parse_report_line(text, len, &ev, &why)) {
        if (pipeline_event(pipeline, ev, error) != 0) return -1;
        if (pipeline->stop) return 0;
      } else if (!is_skipped_line(text, len)) {
        *error = line_error(name, lineno, why, text, len);
        return -1;
      }
    }
    // Keep the partial line; a long one goes into long_line instead.
    memmove(buf.data(), buf.data() + start, have - start);
    have -= start;
    if (in_long || have >= kLongLine) {
      in_long = true;
      long_line_take(&long_line, buf.data(), have);
      have = 0;
    }
    if (at_end) break;
    progress_tick(progress, pipeline->events, bytes);
    const ssize_t n = read(fd, buf.data() + have, kChunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      *error = name + ": " + strerror(errno);
      return -1;
    }
    if (n == 0) {
      at_end = true;
      // The last line may lack its newline.
      if (have != 0 || in_long) {
        buf[have++] = '\n';
      }
      continue;
    }
    have += static_cast<size_t>(n);
    bytes += static_cast<uint64_t>(n);
  }
  return 0;
}

// Bytes read at a time, and cut at the last newline into a block of whole
// lines that one worker parses.
constexpr size_t kBlock = 2 << 20;
// Zeros after a block's lines, for the eight-byte loads of the fast road.
constexpr size_t kPadding = 128;

// A block of whole lines and what a worker made of it: the events of its
// leading ordinary report lines, up to `stop`, the start of the first line
// that takes the careful road (or `len`).
struct Block {
  std::vector<char> data;  // len bytes of lines, then kPadding zeros
  size_t len = 0;
  std::vector<ReportEvent> events;
  size_t stop = 0;
};

void parse_block(Block *b) {
  const char *p = b->data.data();
  const char *const lines_end = p + b->len;
  const char *const end = lines_end + kPadding;
  b->events.reserve(b->len / 24);
  ReportEvent ev;
  const char *next;
  while (p < lines_end && parse_quemon_line(p, end, &ev, &next)) {
    b->events.push_back(ev);
    p = next;
  }
  b->stop = static_cast<size_t>(p - b->data.data());
}

// Whole lines [p, p + len), with kPadding readable bytes after them, in
// order: quick lines the quick way, the others judged one by one, their
// events appended to *out. -1 with *error at a line that is not a report
// line (the events before it are in *out).
int block_lines(const char *p, size_t len, const std::string &name, uint64_t *lineno,
                std::vector<ReportEvent> *out, std::string *error) {
  const char *const lines_end = p + len;
  std::string why;
  while (p < lines_end) {
    ReportEvent ev;
    const char *next;
    ++*lineno;
    if (parse_quemon_line(p, lines_end + kPadding, &ev, &next)) {
      p = next;
    } else {
      const char *nl =
          static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(lines_end - p)));
      const size_t n = static_cast<size_t>(nl - p);
      const char *text = p;
      p = nl + 1;
      if (!parse_report_line(text, n, &ev, &why)) {
        if (is_skipped_line(text, n)) continue;
        *error = line_error(name, *lineno, why, text, n);
        return -1;
      }
    }
    out->push_back(ev);
  }
  return 0;
}

// A block's events, in order: those a worker parsed, then those of the
// lines after them.
struct BlockEvents {
  std::unique_ptr<Block> block;
  std::vector<ReportEvent> rest;
};

int feed_events(const std::vector<ReportEvent> &events, Pipeline *pipeline, std::string *error) {
  for (const ReportEvent &ev : events) {
    if (pipeline_event(pipeline, ev, error) != 0) return -1;
    if (pipeline->stop) return 0;
  }
  return 0;
}

// The queueing delays on a thread of their own, beside the slices: the
// matching takes about as long as everything else an event goes through.
// Its pipeline selects no event and carries the run's delay road; the
// delays' window follows the same events as the run's, so it is placed
// alike.
class DelaySide {
 public:
  static constexpr size_t kAhead = 8;

  explicit DelaySide(Pipeline *run) : run_(run) {
    Selection none = run->selection;
    none.queues = 0;
    pipeline_init(&pipeline_, none, run->keep_early, 1, nullptr, false);
    pipeline_.relative = run->relative;
    pipeline_.delays = run->delays;
    run->delays = nullptr;
    thread_ = std::thread([this] { work(); });
  }
  ~DelaySide() { finish(nullptr); }

  void push(std::shared_ptr<const BlockEvents> events) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < kAhead || failed_; });
    queue_.push_back(std::move(events));
    changed_.notify_all();
  }
  bool failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  // Waits for the delays of every block pushed and gives the road back to
  // the run. 0, or -1 with *error.
  int finish(std::string *error) {
    if (!thread_.joinable()) return 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
      changed_.notify_all();
    }
    thread_.join();
    run_->delays = pipeline_.delays;
    pipeline_.delays = nullptr;
    pipeline_free(&pipeline_);
    if (failed_ && error != nullptr) *error = error_;
    return failed_ ? -1 : 0;
  }

 private:
  void work() {
    while (true) {
      std::shared_ptr<const BlockEvents> next;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        next = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
      }
      std::string error;
      if (feed_events(next->block->events, &pipeline_, &error) != 0 ||
          feed_events(next->rest, &pipeline_, &error) != 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        failed_ = true;
        error_ = error;
        queue_.clear();
        changed_.notify_all();
        return;
      }
    }
  }

  Pipeline *run_;
  Pipeline pipeline_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::shared_ptr<const BlockEvents>> queue_;
  bool closed_ = false;
  bool failed_ = false;
  std::string error_;
};

// The events of a parsed block, then its remaining lines, to the run's
// pipeline and, when it has one, to the delays' thread.
int feed_block(std::unique_ptr<Block> b, const std::string &name, uint64_t *lineno,
               Pipeline *pipeline, DelaySide *delays, std::string *error) {
  auto events = std::make_shared<BlockEvents>();
  *lineno += b->events.size();
  const int lines =
      block_lines(b->data.data() + b->stop, b->len - b->stop, name, lineno, &events->rest, error);
  events->block = std::move(b);
  if (delays != nullptr) delays->push(events);
  if (feed_events(events->block->events, pipeline, error) != 0) return -1;
  if (pipeline->stop) return 0;
  if (feed_events(events->rest, pipeline, error) != 0) return -1;
  if (pipeline->stop) return 0;
  return lines;
}

// What the reader thread hands to the thread that feeds the pipeline: the
// blocks being parsed, in input order. Shared, so that a reader still
// blocked in read(2) when the feeder stops early can be left behind.
struct Handover {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::future<std::unique_ptr<Block>>> blocks;
  size_t ahead = 0;             // most blocks in flight
  bool finished = false;        // the reader has stopped: end of input, error or a long line
  bool stop = false;            // the feeder wants no more
  int read_errno = 0;           // the reader's failure
  std::vector<char> long_head;  // a block with no newline: the careful road goes on from it
  bool long_line = false;
  std::atomic<uint64_t> bytes{0};
};

// The reader thread: reads blocks, cuts them after their last newline and
// starts a worker on each, until the end of the input or a stop.
void read_blocks(int fd, std::string carry, std::shared_ptr<Handover> h) {
  bool at_end = false;
  while (!at_end) {
    {
      std::unique_lock<std::mutex> lock(h->mutex);
      h->changed.wait(lock, [&] { return h->stop || h->blocks.size() < h->ahead; });
      if (h->stop) break;
    }
    auto b = std::make_unique<Block>();
    b->data.resize(carry.size() + kBlock + kPadding);
    memcpy(b->data.data(), carry.data(), carry.size());
    size_t have = carry.size();
    int failure = 0;
    while (have < carry.size() + kBlock) {
      const ssize_t n = read(fd, b->data.data() + have, carry.size() + kBlock - have);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = errno;
        break;
      }
      if (n == 0) {
        at_end = true;
        break;
      }
      have += static_cast<size_t>(n);
      h->bytes += static_cast<uint64_t>(n);
    }
    std::unique_lock<std::mutex> lock(h->mutex);
    if (failure != 0) {
      h->read_errno = failure;
      break;
    }
    size_t len = have;
    if (at_end) {
      if (have != 0 && b->data[have - 1] != '\n')
        b->data[len++] = '\n';  // a last line without its newline
      carry.clear();
    } else {
      while (len > 0 && b->data[len - 1] != '\n') --len;
      if (len == 0) {
        // Not one newline in a whole block: a line longer than any block,
        // read the careful way after everything before it.
        b->data.resize(have);
        h->long_head = std::move(b->data);
        h->long_line = true;
        break;
      }
      carry.assign(b->data.data() + len, have - len);
    }
    memset(b->data.data() + len, 0, b->data.size() - len);
    b->len = len;
    h->blocks.push_back(std::async(std::launch::async, [blk = std::move(b)]() mutable {
      parse_block(blk.get());
      return std::move(blk);
    }));
    h->changed.notify_all();
  }
  std::lock_guard<std::mutex> lock(h->mutex);
  h->finished = true;
  h->changed.notify_all();
}

}  // namespace

// One thread reads, worker threads parse blocks several ahead, and this
// thread feeds their events into the pipeline in the input's order.
int read_report_lines(int fd, const std::string &name, const char *head, size_t head_len,
                      Pipeline *pipeline, Progress *progress, std::string *error) {
  // A pipe from quemon carries a line every few nanoseconds: a larger pipe
  // saves most of the switches between writer and reader. A refusal (the
  // limit of /proc/sys/fs/pipe-max-size) only costs speed.
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) (void)fcntl(fd, F_SETPIPE_SZ, kChunk);
  const unsigned cores = std::max(2u, std::thread::hardware_concurrency());
  auto h = std::make_shared<Handover>();
  h->ahead = 2 * std::min(4u, cores - 1);
  h->bytes = head_len;
  std::thread reader(read_blocks, fd, std::string(head, head_len), h);
  // On an early end the reader may be blocked in read(2): it is left to
  // finish on its own (the process ends soon), holding its share of h.
  std::unique_ptr<DelaySide> delays;
  const auto leave = [&](int status) {
    if (delays != nullptr) delays->finish(nullptr);
    {
      std::lock_guard<std::mutex> lock(h->mutex);
      h->stop = true;
      h->changed.notify_all();
    }
    reader.detach();
    return status;
  };
  // The delays beside the slices, unless the slices want each delay too.
  if (pipeline->delays != nullptr && !pipeline->slicer.keep_delays) {
    delays = std::make_unique<DelaySide>(pipeline);
  }
  uint64_t lineno = 0;
  while (true) {
    std::future<std::unique_ptr<Block>> next;
    {
      std::unique_lock<std::mutex> lock(h->mutex);
      h->changed.wait(lock, [&] { return !h->blocks.empty() || h->finished; });
      if (h->blocks.empty()) break;
      next = std::move(h->blocks.front());
      h->blocks.pop_front();
      h->changed.notify_all();
    }
    if (feed_block(next.get(), name, &lineno, pipeline, delays.get(), error) != 0) {
      return leave(-1);
    }
    if (pipeline->stop) return leave(0);
    if (delays != nullptr && delays->failed()) return leave(delays->finish(error));
    progress_tick(progress, pipeline->events, h->bytes);
  }
  reader.join();
  if (delays != nullptr && delays->finish(error) != 0) return -1;
  if (h->read_errno != 0) {
    *error = name + ": " + strerror(h->read_errno);
    return -1;
  }
  if (h->long_line) {
    return sequential_lines(fd, name, h->long_head.data(), h->long_head.size(), lineno, h->bytes,
                            pipeline, progress, error);
  }
  return 0;
}
