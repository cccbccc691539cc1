#include "tools/quemon-top/input_reader.hpp"

#include <errno.h>
#include <fcntl.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "monitor/decoder.hpp"
#include "monitor/settings.hpp"
#include "tools/quemon-slices/capture_input.hpp"
#include "tools/quemon-slices/report_line.hpp"

namespace {

// One read of up to 1 MiB: quemon writes lines in megabytes, and a frame
// is at most a few kilobytes.
constexpr size_t kChunk = 1 << 20;
// How long a followed file is left alone before it is looked at again.
constexpr int kFollowPollMs = 50;
constexpr uint64_t kFileBacklogLimit = 8 << 20;

constexpr ssize_t kStopped = -2;

bool stop_requested(int stop_fd, int wait_ms) {
  if (stop_fd < 0) return false;
  pollfd p = {stop_fd, POLLIN, 0};
  return poll(&p, 1, wait_ms) > 0;
}

// Bytes waiting to be read: in the pipe, or in the file past our offset.
uint64_t backlog_of(int fd, bool is_pipe) {
  if (is_pipe) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<uint64_t>(n) : 0;
  }
  struct stat st;
  const off_t at = lseek(fd, 0, SEEK_CUR);
  if (fstat(fd, &st) != 0 || at < 0 || st.st_size <= at) return 0;
  return static_cast<uint64_t>(st.st_size - at);
}

struct Reader {
  const InputSource *src;
  InputShared *shared;
  bool is_pipe = false;
  bool stopped = false;
};

// Reads what there is, waiting for it as a pipe or a followed file needs:
// bytes read, 0 at the end of the input, -1 with errno, or kStopped.
ssize_t next_bytes(Reader *r, char *buf, size_t size) {
  const InputSource &src = *r->src;
  InputShared *shared = r->shared;
  while (true) {
    if (shared->measurable) {
      const uint64_t waiting = backlog_of(src.fd, r->is_pipe);
      if (waiting == 0) {
        shared->waited.store(true, std::memory_order_relaxed);
        shared->idle.store(true, std::memory_order_relaxed);
      }
      uint64_t least = shared->least_backlog.load(std::memory_order_relaxed);
      while (waiting < least &&
             !shared->least_backlog.compare_exchange_weak(least, waiting,
                                                          std::memory_order_relaxed)) {
      }
    }
    pollfd fds[2] = {{src.fd, POLLIN, 0}, {src.stop_fd, POLLIN, 0}};
    const int nfds = src.stop_fd >= 0 ? 2 : 1;
    const int ready = poll(fds, nfds, -1);
    shared->idle.store(false, std::memory_order_relaxed);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (nfds == 2 && (fds[1].revents & POLLIN) != 0) {
      r->stopped = true;
      return kStopped;
    }
    const ssize_t n = read(src.fd, buf, size);
    if (n > 0) return n;
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        shared->waited.store(true, std::memory_order_relaxed);
        if (stop_requested(src.stop_fd, kFollowPollMs)) {
          r->stopped = true;
          return kStopped;
        }
        continue;
      }
      return -1;
    }
    if (!src.follow) return 0;
    // The end of a file that is still being written: look again shortly.
    shared->waited.store(true, std::memory_order_relaxed);
    if (stop_requested(src.stop_fd, kFollowPollMs)) {
      r->stopped = true;
      return kStopped;
    }
  }
}

void fail(Reader *r, const std::string &error) {
  std::lock_guard<std::mutex> lock(r->shared->mutex);
  r->shared->failed = true;
  r->shared->error = error;
}

// ---- Report lines ----------------------------------------------------------

// One whole line (without its newline) that the fast road did not take.
void judge_line(InputShared *s, const char *text, size_t len) {
  ReportEvent ev;
  std::string why;
  ++s->counts.lines;
  ++s->counts.total_lines;
  if (parse_report_line(text, len, &ev, &why)) {
    live_take(&s->counts, ev);
    std::string ignored;
    pipeline_event(&s->pipeline, ev, &ignored);
  } else if (!is_skipped_line(text, len)) {
    ++s->counts.refused_lines;
    s->last_refused = shown_line(text, len);
  }
}

// Every whole line in [begin, end); returns where the partial line starts.
const char *take_lines(InputShared *s, const char *begin, const char *end) {
  const char *p = begin;
  std::string ignored;
  while (p < end) {
    ReportEvent ev;
    const char *next;
    if (parse_quemon_line(p, end, &ev, &next)) {
      ++s->counts.lines;
      ++s->counts.total_lines;
      live_take(&s->counts, ev);
      pipeline_event(&s->pipeline, ev, &ignored);
      p = next;
      continue;
    }
    const char *nl = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (nl == nullptr) break;
    judge_line(s, p, static_cast<size_t>(nl - p));
    p = nl + 1;
  }
  return p;
}

void read_lines(Reader *r, const char *head, size_t head_len) {
  InputShared *s = r->shared;
  std::vector<char> buf(2 * kChunk);
  memcpy(buf.data(), head, head_len);
  size_t have = head_len;
  // Inside a line longer than the buffer: it is refused whole, and its
  // bytes are dropped up to its newline.
  bool overlong = false;
  while (true) {
    const ssize_t n = next_bytes(r, buf.data() + have, buf.size() - have);
    if (n == kStopped) return;
    if (n < 0) {
      fail(r, r->src->name + ": " + strerror(errno));
      return;
    }
    if (n == 0) break;
    have += static_cast<size_t>(n);
    size_t from = 0;
    if (overlong) {
      const char *nl = static_cast<const char *>(memchr(buf.data(), '\n', have));
      if (nl == nullptr) {
        have = 0;
        continue;
      }
      overlong = false;
      from = static_cast<size_t>(nl - buf.data()) + 1;
    }
    size_t rest;
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      const char *partial = take_lines(s, buf.data() + from, buf.data() + have);
      rest = static_cast<size_t>(buf.data() + have - partial);
      if (rest == buf.size()) {
        ++s->counts.lines;
        ++s->counts.total_lines;
        ++s->counts.refused_lines;
        s->last_refused = shown_line(partial, 60) + " (a line of over 2 MiB)";
        overlong = true;
        rest = 0;
      }
    }
    memmove(buf.data(), buf.data() + have - rest, rest);
    have = rest;
  }
  // The last line may lack its newline.
  if (have != 0 && !overlong) {
    std::lock_guard<std::mutex> lock(s->mutex);
    judge_line(s, buf.data(), have);
  }
}

// ---- Capture stream --------------------------------------------------------

// The descriptor as a stdio stream for libpcap, the bytes already read put
// back in front; its reads wait as next_bytes does, and a stop reads as
// the end of the stream.
struct Stream {
  Reader *reader;
  const char *head;
  size_t head_len;
  size_t head_used;
};

ssize_t stream_read(void *cookie, char *buf, size_t size) {
  Stream *s = static_cast<Stream *>(cookie);
  if (s->head_used < s->head_len) {
    const size_t n = std::min(size, s->head_len - s->head_used);
    memcpy(buf, s->head + s->head_used, n);
    s->head_used += n;
    return static_cast<ssize_t>(n);
  }
  const ssize_t n = next_bytes(s->reader, buf, size);
  if (n == kStopped) return 0;
  return n;
}

void take_event(const QueueEvent &e, void *ctx) {
  InputShared *s = static_cast<InputShared *>(ctx);
  const ReportEvent ev = {e.type, e.queue, static_cast<uint8_t>(e.length), e.time, e.packets,
                          e.size};
  live_take(&s->counts, ev);
  std::string ignored;
  pipeline_event(&s->pipeline, ev, &ignored);
}

// What is left of a stream that can no longer be decoded, read and thrown
// away until its end, so that its writer goes on.
void drain(Reader *r) {
  std::vector<char> buf(kChunk);
  while (next_bytes(r, buf.data(), buf.size()) > 0) {
  }
}

void read_capture_stream(Reader *r, const char *head, size_t head_len) {
  InputShared *s = r->shared;
  Stream stream = {r, head, head_len, 0};
  cookie_io_functions_t io = {};
  io.read = stream_read;
  FILE *file = fopencookie(&stream, "r", io);
  if (file == nullptr) {
    fail(r, r->src->name + ": " + strerror(errno));
    return;
  }
  setvbuf(file, nullptr, _IOFBF, kChunk);
  char errbuf[PCAP_ERRBUF_SIZE] = "";
  pcap_t *pcap = pcap_fopen_offline(file, errbuf);
  if (pcap == nullptr) {
    fclose(file);
    if (!r->stopped) fail(r, r->src->name + ": not a capture file libpcap can read: " + errbuf);
    return;
  }
  cap_ethertype = r->src->ethertype;
  if (!linkLayoutOf(pcap_datalink(pcap), &link_layout)) {
    const char *type = pcap_datalink_val_to_name(pcap_datalink(pcap));
    fail(r, r->src->name + ": cannot decode link type " + (type != nullptr ? type : "unknown") +
                ": only Ethernet and Linux cooked captures");
    pcap_close(pcap);
    return;
  }
  while (true) {
    pcap_pkthdr *header;
    const u_char *bytes;
    const int got = pcap_next_ex(pcap, &header, &bytes);
    if (got == 1) {
      std::lock_guard<std::mutex> lock(s->mutex);
      const uint64_t before = s->counts.total_events;
      decodeFrameEvents(bytes, header->caplen, header->len, take_event, s);
      ++s->counts.frames;
      ++s->counts.total_frames;
      if (s->counts.total_events == before) ++s->counts.empty_frames;
      continue;
    }
    if (got == PCAP_ERROR && !r->stopped) {
      {
        std::lock_guard<std::mutex> lock(s->mutex);
        s->broken = pcap_geterr(pcap);
      }
      drain(r);
    }
    break;
  }
  pcap_close(pcap);  // closes the stream too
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
      fail(&r, src.name + ": " + strerror(errno));
      at_end = true;
      break;
    }
    head_len += static_cast<size_t>(n);
  }
  const bool capture =
      is_capture_magic(reinterpret_cast<const unsigned char *>(head), head_len);
  {
    std::lock_guard<std::mutex> lock(shared->mutex);
    shared->kind = capture ? InputKind::kCapture : InputKind::kLines;
  }
  if (capture) {
    read_capture_stream(&r, head, head_len);
  } else if (!at_end) {
    read_lines(&r, head, head_len);
  } else if (head_len != 0 && !r.stopped && !shared->failed) {
    std::lock_guard<std::mutex> lock(shared->mutex);
    judge_line(shared, head, head_len);
  }
  std::lock_guard<std::mutex> lock(shared->mutex);
  shared->ended = true;
}

bool input_kept_up(InputShared *shared) {
  const bool waited = shared->waited.exchange(false, std::memory_order_relaxed);
  const uint64_t least = shared->least_backlog.exchange(UINT64_MAX, std::memory_order_relaxed);
  if (!shared->measurable || waited || shared->idle.load(std::memory_order_relaxed)) return true;
  // No read at all in the interval counts as keeping up only when nothing waits.
  return least < shared->backlog_limit;
}
