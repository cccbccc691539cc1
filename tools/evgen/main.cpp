// evgen: writes the event frames of a model of the board's eight queues into
// a pcap file or onto an interface, and optionally the report lines that a
// correct quemon prints for them.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/cli/option_refusal.hpp"
#include "lib/cli/version.hpp"
#include "lib/outfile/out_file.hpp"
#include "tools/evgen/board_model.hpp"
#include "tools/evgen/event_frame.hpp"
#include "tools/evgen/evgen_options.hpp"
#include "tools/evgen/expectation.hpp"
#include "tools/evgen/frame_output.hpp"

namespace {

using namespace evgen;

// Pcap time stamps of a written capture start here, so that one seed gives
// one file, byte for byte.
constexpr uint64_t kFileEpochNs = 1750000000ull * 1000000000ull;
// Bytes a frame takes on the wire besides its own: preamble, FCS, gap.
constexpr unsigned kWireOverhead = 8 + 4 + 12;

int fail(const std::string &message) {
  std::fprintf(stderr, "evgen: %s\n", message.c_str());
  return 1;
}

uint64_t monotonic_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec);
}

void sleep_until(uint64_t deadline_ns) {
  timespec at = {time_t(deadline_ns / 1000000000ull), long(deadline_ns % 1000000000ull)};
  while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
  }
}

// The expected lines, buffered and written in large pieces into a new file
// that takes the name when the run is complete.
struct ExpectOutput {
  OutFile out;
  bool open = false;
  std::string path;
  std::string text;
  std::vector<ExpectedLine> lines;
  DecoderTime time;
};

int write_all(OutFile &file, const std::string &path, std::string &text) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(file.fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(path + ": " + std::strerror(errno));
    done += size_t(n);
  }
  text.clear();
  return 0;
}

int expect_flush(ExpectOutput &out) {
  return write_all(out.out, out.path, out.text);
}

// The true waits of the packets, as CSV, written like the expected lines.
struct TruthOutput {
  OutFile out;
  bool open = false;
  std::string path;
  std::string text;
  std::vector<PacketWait> waits;
};

void append_wait(std::string &text, const PacketWait &w) {
  char row[160];
  const int n = std::snprintf(row, sizeof row, "%u,%llu,%llu,%llu,%u,%u,%u,%d\n", unsigned(w.queue),
                              (unsigned long long)w.store_time, (unsigned long long)w.remove_time,
                              (unsigned long long)(w.remove_time - w.store_time), unsigned(w.len),
                              unsigned(w.store_frame), unsigned(w.remove_frame), w.timed ? 1 : 0);
  text.append(row, size_t(n));
}

// The outputs of one run. Neither file takes its name before both are
// complete: a failed or stopped run leaves the previous ones as they were.
struct RunOutputs {
  ExpectOutput expect;
  TruthOutput truth;
  PcapWriter writer;
  PacketSender sender;
};

int generate(const EvgenOptions &options, RunOutputs &outputs);

int run(const EvgenOptions &options) {
  RunOutputs outputs;
  const int status = generate(options, outputs);
  if (status != 0) {
    if (outputs.expect.open) out_file_abandon(&outputs.expect.out);
    if (outputs.truth.open) out_file_abandon(&outputs.truth.out);
    pcap_writer_abandon(outputs.writer);
    packet_sender_close(outputs.sender);
  }
  return status;
}

int generate(const EvgenOptions &options, RunOutputs &outputs) {
  const bool to_file = !options.write_file.empty();
  std::string error;
  ExpectOutput &expect = outputs.expect;
  if (!options.expect_file.empty()) {
    expect.path = options.expect_file;
    if (out_file_open(&expect.out, expect.path, &error) != 0) return fail(error);
    expect.open = true;
  }
  TruthOutput &truth = outputs.truth;
  if (!options.truth_file.empty()) {
    truth.path = options.truth_file;
    if (out_file_open(&truth.out, truth.path, &error) != 0) return fail(error);
    truth.open = true;
    truth.text = "queue,store_time,remove_time,delay,length,store_frame,remove_frame,timed\n";
  }

  PcapWriter &writer = outputs.writer;
  PacketSender &sender = outputs.sender;
  if (to_file ? pcap_writer_open(writer, options.write_file, options.snaplen, error)
              : packet_sender_open(sender, options.interface, error)) {
    return fail(error);
  }

  BoardModel board = board_make(options.seed, options.shape);
  if (truth.open) board_record_waits(board, &truth.waits);
  // Foreign payloads draw from their own generator, so that adding foreign
  // frames leaves the event stream as it is.
  std::mt19937_64 foreign_rng(options.seed ^ 0x9E3779B97F4A7C15ull);
  const unsigned size = options.frame_size;
  const unsigned words = frame_words(size);
  const unsigned cap_len = to_file && options.snaplen != 0 ? std::min(options.snaplen, size) : size;
  const double interval_ns =
      options.rate > 0 ? 1e9 / options.rate : double((size + kWireOverhead) * 8);  // 1 Gb/s
  const uint64_t start_ns = to_file ? kFileEpochNs : monotonic_ns();

  uint8_t frame[kMaxFrameSize];
  FrameContent content;
  uint64_t event_frames = 0, frames = 0;
  while (event_frames < options.frames) {
    bool foreign = options.foreign_every != 0 && (frames + 1) % options.foreign_every == 0;
    if (foreign) {
      encode_foreign_frame(foreign_rng, size, frame);
    } else {
      board_next_frame(board, words, content);
      encode_event_frame(content, options.ethertype, event_frames, size, frame);
      if (expect.open) {
        expect_frame(content, {true, size, cap_len}, expect.time, expect.lines);
        for (const ExpectedLine &line : expect.lines) append_report_line(expect.text, line);
        expect.lines.clear();
        if (expect.text.size() >= (1u << 20) && expect_flush(expect)) return 1;
      }
      if (truth.open) {
        for (const PacketWait &w : truth.waits) append_wait(truth.text, w);
        truth.waits.clear();
        if (truth.text.size() >= (1u << 20) && write_all(truth.out, truth.path, truth.text))
          return 1;
      }
    }
    uint64_t at_ns = start_ns + uint64_t(double(frames) * interval_ns);
    if (to_file) {
      if (pcap_writer_put(writer, frame, size, at_ns, error)) return fail(error);
    } else {
      if (options.rate > 0) sleep_until(at_ns);
      if (packet_sender_put(sender, frame, size, error)) return fail(error);
    }
    ++frames;
    if (!foreign) ++event_frames;
  }

  if (expect.open && expect_flush(expect)) return 1;
  if (truth.open && write_all(truth.out, truth.path, truth.text)) return 1;
  unsigned long long events = board.tally.events();
  if (to_file) {
    if (pcap_writer_close(writer, error)) return fail(error);
  }
  if (expect.open) {
    if (out_file_commit(&expect.out, &error) != 0) return fail(error);
    expect.open = false;
  }
  if (truth.open) {
    if (out_file_commit(&truth.out, &error) != 0) return fail(error);
    truth.open = false;
  }
  if (to_file) {
    std::fprintf(stderr, "evgen: wrote %llu frames (%llu event frames, %llu events) to %s\n",
                 (unsigned long long)frames, (unsigned long long)event_frames, events,
                 options.write_file.c_str());
  } else {
    packet_sender_close(sender);
    std::fprintf(stderr, "evgen: sent %llu frames (%llu event frames, %llu events) on %s\n",
                 (unsigned long long)frames, (unsigned long long)event_frames, events,
                 options.interface.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  EvgenOptions options;
  std::string complaint = evgen_parse_options(argc, argv, options);
  if (!complaint.empty()) usage_fault("evgen", complaint);
  if (options.help) {
    std::fputs(evgen_usage(), stdout);
    return 0;
  }
  if (options.version) {
    print_version("evgen");
    return 0;
  }
  // A stop by a signal leaves no half-written file behind.
  out_file_clean_on_stop_signals();
  return run(options);
}
