#include "tools/quemon-top/capture_stretches.hpp"

#include <errno.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "lib/bytes/be.hpp"
#include "monitor/decoder.hpp"
#include "tools/quemon-slices/parallel_capture.hpp"
#include "tools/quemon-slices/pcap_stretches.hpp"
#include "tools/quemon-slices/progress.hpp"

namespace {

// A classic pcap file, as the reading walks it:
//
//   +--------------------+--------+-----------+--------+-----------+---
//   | file header, 24 B  | record | CAPLEN    | record | CAPLEN    | ...
//   | magic .. linktype  | header | bytes     | header | bytes     |
//   +--------------------+--------+-----------+--------+-----------+---
//
// A record header is 16 bytes: seconds, fraction, captured length
// (CAPLEN, at byte 8) and length on the wire (byte 12), in the byte order
// the magic gives.
constexpr uint64_t kFileHeaderBytes = kPcapFileHeaderBytes;
constexpr size_t kRecordHeaderBytes = kPcapRecordHeaderBytes;
constexpr uint32_t kMostCaptured = kPcapMostCaptured;
// How long the drawing thread waits for the input thread to take the
// interval's delays while a stretch is on its way.
constexpr auto kDelayWait = std::chrono::milliseconds(250);

// Where the records begin and end in the bytes read so far.
struct RecordWalk {
  bool big_endian = false;
  uint64_t at = 0;                       // bytes walked, from the start of the input
  uint64_t record = kFileHeaderBytes;    // the start of the record being read
  uint64_t body_end = kFileHeaderBytes;  // its end, once its header is whole
  uint8_t header[kRecordHeaderBytes] = {};
  size_t header_have = 0;
  bool refused = false;  // the record at `record` claims more than libpcap takes
  uint32_t refused_caplen = 0;
  uint8_t file_header[kFileHeaderBytes] = {};
};

uint32_t record_field(const RecordWalk &w, const uint8_t *at) {
  return w.big_endian ? load_be32(at)
                      : uint32_t{at[0]} | uint32_t{at[1]} << 8 | uint32_t{at[2]} << 16 |
                            uint32_t{at[3]} << 24;
}

void walk_bytes(RecordWalk *w, const uint8_t *b, size_t n) {
  for (uint64_t k = w->at; k < kFileHeaderBytes && k < w->at + n; ++k) {
    w->file_header[k] = b[k - w->at];
  }
  size_t i = 0;
  while (i < n && !w->refused) {
    const uint64_t pos = w->at + i;
    if (pos < w->body_end) {
      i += static_cast<size_t>(std::min<uint64_t>(n - i, w->body_end - pos));
      continue;
    }
    if (w->header_have == 0) w->record = pos;
    const size_t take = std::min(kRecordHeaderBytes - w->header_have, n - i);
    memcpy(w->header + w->header_have, b + i, take);
    w->header_have += take;
    i += take;
    if (w->header_have < kRecordHeaderBytes) break;
    w->header_have = 0;
    const uint32_t caplen = record_field(*w, w->header + 8);
    if (caplen > kMostCaptured) {
      w->refused = true;
      w->refused_caplen = caplen;
      break;
    }
    w->body_end = w->record + kRecordHeaderBytes + caplen;
  }
  w->at += n;
}

// The end of the last whole record walked (the file header's bytes count
// as whole as they come).
uint64_t whole_to(const RecordWalk &w) {
  if (w.at <= kFileHeaderBytes) return w.at;
  if (w.refused || w.header_have != 0 || w.at < w.body_end) return w.record;
  return w.body_end;
}

// Why a walk that ended at the end of the input broke, "" when it ended
// after a whole record: libpcap's words for a record cut short.
std::string cut_short(const RecordWalk &w) {
  if (w.at <= whole_to(w)) return "";
  if (w.header_have != 0) return pcap_cut_header_text(w.header_have);
  return pcap_cut_record_text(static_cast<uint32_t>(w.body_end - w.record - kRecordHeaderBytes),
                              w.at - w.record - kRecordHeaderBytes);
}

struct StretchInput {
  Reader *reader = nullptr;
  InputShared *shared = nullptr;
  RecordWalk walk;
  uint64_t handed = 0;        // bytes handed to the stretched reading
  std::vector<uint8_t> kept;  // read, walked, not yet handed on: a record not yet whole
  bool ended = false;         // the end was handed on: nothing more is read
  std::string broken;         // why the stream broke, if it did
  bool begun = false;         // the file header was taken
  LinkLayout layout = kEthernetLayout;
  uint32_t snaplen = 0;  // as libpcap takes the file header's
  uint16_t ethertype = 0;
  std::vector<LiveCounts> slots;
};

void note_broken(StretchInput *in, const std::string &why) {
  in->broken = why;
  in->ended = true;
}

// The stretched reading's read: whole records only, and the end of the
// input (0) where the stream breaks.
ssize_t read_records(void *ctx, uint8_t *to, size_t room) {
  StretchInput *in = static_cast<StretchInput *>(ctx);
  RecordWalk &w = in->walk;
  if (in->ended) return 0;
  size_t have = std::min(room, in->kept.size());
  if (have != 0) {
    memcpy(to, in->kept.data(), have);
    in->kept.erase(in->kept.begin(), in->kept.begin() + static_cast<ptrdiff_t>(have));
  }
  while (true) {
    const uint64_t whole = whole_to(w);
    // While more is waiting the stretch grows up to the room: a stream that
    // comes faster than it is read is taken in large stretches, each of
    // which costs the merge the same; one that the view keeps up with
    // comes in short ones, at once.
    const bool more = have < room && !w.refused && input_backlog(*in->reader) > 0;
    if ((whole > in->handed && !more) || (have == room && have != 0)) {
      // A record longer than the room (never with the room the reading
      // asks for) goes on as it is.
      const size_t out =
          whole > in->handed ? std::min(have, static_cast<size_t>(whole - in->handed)) : have;
      in->kept.insert(in->kept.begin(), to + out, to + have);
      in->handed += out;
      std::lock_guard<std::mutex> lock(in->shared->run_mutex);
      in->shared->handed_whole = std::max(in->handed, kFileHeaderBytes);
      return static_cast<ssize_t>(out);
    }
    if (w.refused) {
      note_broken(in, pcap_refused_length_text(w.refused_caplen, in->snaplen));
      return 0;
    }
    const ssize_t got = next_bytes(in->reader, reinterpret_cast<char *>(to) + have, room - have);
    if (got == kStopped) {
      in->ended = true;
      return 0;
    }
    if (got < 0) {
      // Within the file header the reading says what failed itself.
      if (in->handed < kFileHeaderBytes) return -1;
      note_broken(in, std::string("error reading dump file: ") + strerror(errno));
      return 0;
    }
    if (got == 0) {
      if (in->handed >= kFileHeaderBytes) note_broken(in, cut_short(w));
      in->ended = true;
      return 0;
    }
    walk_bytes(&w, to + have, static_cast<size_t>(got));
    have += static_cast<size_t>(got);
  }
}

void begin(void *ctx, size_t slots) {
  StretchInput *in = static_cast<StretchInput *>(ctx);
  in->slots.assign(slots, LiveCounts{});
  // The reading has taken the file header: its link type is one we decode.
  PcapFileHeader header;
  std::string why;
  if (pcap_read_file_header(in->walk.file_header, kFileHeaderBytes, &header, &why) == 0) {
    in->layout = header.layout;
    in->snaplen = header.snaplen;
  }
  in->begun = true;
}

void tally_event(const QueueEvent &e, void *ctx) {
  live_tally(
      static_cast<LiveTally *>(ctx),
      ReportEvent{e.type, e.queue, static_cast<uint8_t>(e.length), e.time, e.packets, e.size});
}

// Events tallied so far.
uint64_t tallied(const LiveTally &t) {
  uint64_t n = 0;
  for (const auto &queue : t.by_type) n += queue[0] + queue[1] + queue[2];
  return n;
}

// On a worker: the stretch's own live counts, decoded from the time state
// it starts from.
void analyse(void *ctx, const CaptureStretch &stretch, size_t slot) {
  StretchInput *in = static_cast<StretchInput *>(ctx);
  LiveTally tally;
  uint64_t events = 0, empty = 0;
  DecoderTime time = stretch.start;
  for (const StretchFrame &f : stretch.frames) {
    decode_frame_events_at(stretch.bytes.data() + f.offset, f.caplen, f.len, in->layout,
                           in->ethertype, &time, tally_event, &tally);
    // Once a frame, not once an event.
    const uint64_t now = tallied(tally);
    empty += now == events;
    events = now;
  }
  LiveCounts &c = in->slots[slot];
  c = live_counts_of(tally);
  c.frames = c.total_frames = stretch.frames.size();
  c.empty_frames = empty;
}

// In the input's order, once the stretch is in the run's pipeline.
void merged(void *ctx, const CaptureStretch &stretch, size_t slot, Pipeline *run) {
  StretchInput *in = static_cast<StretchInput *>(ctx);
  InputShared *s = in->shared;
  // Matches still batched in the run's matcher go to its histograms now,
  // so that the histograms are whole whenever the pipeline stands still.
  delay_flush(&run->delays->matcher);
  {
    std::lock_guard<std::mutex> lock(s->mutex);
    live_merge(&s->counts, in->slots[slot]);
    s->board_started = run->slicer.started;
    s->board_first = run->slicer.t0;
    s->board_latest = run->slicer.latest;
  }
  std::lock_guard<std::mutex> lock(s->run_mutex);
  s->merged_to = stretch.read_to;
  if (s->delays_wanted) {
    delay_interval_close(&s->baseline, run->delays->summary, s->served);
    s->delays_wanted = false;
    s->delays_served = true;
    s->run_changed.notify_all();
  }
}

// A positive count from the environment, or `otherwise`.
uint64_t count_from_environment(const char *name, uint64_t most, uint64_t otherwise) {
  const char *text = getenv(name);
  if (text == nullptr || *text == '\0') return otherwise;
  char *end = nullptr;
  errno = 0;
  const unsigned long long n = strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || n == 0 || n > most) return otherwise;
  return n;
}

// Workers for the stretches: the CPUs this process may run on, less two
// for the reading and the merging (the drawing mostly sleeps). On two or
// three CPUs a worker each does better, the reading and the merging being
// light: on two, one worker lost frames of a stream at the line rate
// where two lost none. QUEMON_TOP_JOBS sets it, for measurements.
unsigned stretch_jobs() {
  cpu_set_t set;
  int cpus = 1;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = CPU_COUNT(&set);
  const unsigned jobs = static_cast<unsigned>(cpus > 3 ? cpus - 2 : cpus < 1 ? 1 : cpus);
  return static_cast<unsigned>(count_from_environment("QUEMON_TOP_JOBS", 256, jobs));
}

}  // namespace

void read_capture_in_stretches(Reader *r, const char *head, size_t head_len) {
  InputShared *s = r->shared;
  StretchInput in;
  in.reader = r;
  in.shared = s;
  in.ethertype = r->src->ethertype;
  in.handed = head_len;
  in.walk.at = head_len;
  memcpy(in.walk.file_header, head, std::min<size_t>(head_len, kFileHeaderBytes));
  const uint32_t magic = head_len >= 4 ? load_be32(reinterpret_cast<const uint8_t *>(head)) : 0;
  in.walk.big_endian = magic == 0xA1B2C3D4 || magic == 0xA1B23C4D;

  StretchRun how;
  how.jobs = stretch_jobs();
  // QUEMON_TOP_STRETCH_BYTES: small stretches, for tests that want many of
  // them from a small capture.
  how.stretch_bytes = static_cast<size_t>(
      count_from_environment("QUEMON_TOP_STRETCH_BYTES", uint64_t{1} << 30, kDefaultStretchBytes));
  how.eager = true;  // a stream that comes slowly shows at once
  how.read = read_records;
  how.ctx = &in;
  how.begin = begin;
  how.analyse = analyse;
  how.merged = merged;
  Progress quiet;  // never started: the view is the progress
  std::string error;
  const int status = read_capture_stretches(r->src->fd, r->src->name, head, head_len,
                                            r->src->ethertype, &s->pipeline, &quiet, how, &error);
  if (status != 0 && !r->stopped) {
    if (!in.begun) {
      input_fail(r, error);
    } else {
      // Cannot happen with whole records only; said as the reading says it.
      note_broken(&in, error);
    }
  }
  if (!in.broken.empty()) {
    {
      std::lock_guard<std::mutex> lock(s->mutex);
      s->broken = in.broken;
    }
    if (!r->stopped) drain(r);
  }
  std::lock_guard<std::mutex> lock(s->run_mutex);
  s->run_done = true;
  s->run_changed.notify_all();
}

void stretched_close_delays(InputShared *s, QueueDelays out[kViewQueues]) {
  std::unique_lock<std::mutex> lock(s->run_mutex);
  if (s->run_done || s->merged_to >= s->handed_whole) {
    // Every whole record handed on is merged: the pipeline stands still
    // while we hold the lock, since no new record can be handed on.
    delay_interval_close(&s->baseline, s->pipeline.delays->summary, out);
    return;
  }
  s->delays_wanted = true;
  s->delays_served = false;
  if (s->run_changed.wait_for(lock, kDelayWait, [&] { return s->delays_served || s->run_done; })) {
    if (s->delays_served) {
      std::copy(s->served, s->served + kViewQueues, out);
      return;
    }
    s->delays_wanted = false;
    delay_interval_close(&s->baseline, s->pipeline.delays->summary, out);
    return;
  }
  s->delays_wanted = false;
  std::fill(out, out + kViewQueues, QueueDelays{});
}
