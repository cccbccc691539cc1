// quemon-slices: streams quemon's report lines, or a capture file decoded
// by quemon's own decoder, into per-queue time slices and a per-queue
// summary, in memory that does not grow with the run. quemon-plot draws
// from its tables.
#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <math.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/cli/numbers.hpp"
#include "lib/cli/option_refusal.hpp"
#include "lib/cli/refused_option.hpp"
#include "lib/cli/version.hpp"
#include "lib/outfile/out_check.hpp"
#include "lib/outfile/out_file.hpp"
#include "monitor/settings.hpp"
#include "tools/quemon-slices/capture_input.hpp"
#include "tools/quemon-slices/event_csv.hpp"
#include "tools/quemon-slices/line_input.hpp"
#include "tools/quemon-slices/output_file.hpp"
#include "tools/quemon-slices/parallel_capture.hpp"
#include "tools/quemon-slices/pcap_stretches.hpp"
#include "tools/quemon-slices/progress.hpp"
#include "tools/quemon-slices/run_pipeline.hpp"
#include "tools/quemon-slices/tables.hpp"

namespace {

const char kUsage[] =
    "Usage: quemon-slices [options] [FILE]\n"
    "Reads quemon's report lines, or a capture file (pcap, pcapng) decoded as quemon\n"
    "decodes it, from FILE or standard input, and writes per-queue time slices and a\n"
    "per-queue summary.\n"
    "\n"
    "  --table FILE        the slice table as CSV (default: on standard output when no\n"
    "                      other output is asked for)\n"
    "  --summary-text FILE the per-queue summary as a text table\n"
    "  --summary-csv FILE  the per-queue summary as CSV\n"
    "  --csv FILE          every selected event as CSV (the leading events from before\n"
    "                      the first timestamp record left out unless --keep-early)\n"
    "  --delays FILE       every matched packet's queueing delay as CSV: queue,\n"
    "                      store_time,remove_time,delay,length (and delay_seconds)\n"
    "  --delay-cdf FILE    the delay distribution of each queue and of all, as CSV\n"
    "                      (FILE '-' is standard output for each of these)\n"
    "  -n, --slices N      most slices per queue, 1..65536 (default 4096)\n"
    "  -q, --queues LIST   queues to keep, e.g. 0,3 or 0-3,6 (default: all)\n"
    "  --from T, --to T    keep events at time T or later, or T or earlier (decimal,\n"
    "                      or hexadecimal after 0x); Ns: N seconds after the run's\n"
    "                      first timestamped event (needs a clock rate), e.g. 5s\n"
    "  --keep-early        keep the leading events from before the first timestamp record\n"
    "  --clock-hz HZ       the board's clock rate, e.g. 125e6: times in seconds in the\n"
    "                      summaries and delay tables (default: $QUEMON_CLOCK_HZ, else\n"
    "                      clock counts)\n"
    "  -e ETHERTYPE        EtherType of the event frames in a capture, 0xHHHH (default 0x9999)\n"
    "  -j, --jobs N        threads that analyse a pcap capture, 1..256 (default: the CPUs\n"
    "                      it may run on); the event table and --delays take one\n"
    "  -h, --help          show this help\n"
    "  --version           show the version\n"
    "\n"
    "A file is written under a new name beside it and renamed over FILE when complete:\n"
    "a failed or stopped run leaves the previous FILE as it was.\n"
    "\n"
    "Exit status: 0 done, 1 unreadable input, a line that is not a report line, no\n"
    "event in the selection, or an output that could not be written, 2 bad command\n"
    "line or an output refused (the input, another output, or a capture file).\n";

constexpr uint32_t kDefaultSlices = 4096;
constexpr uint32_t kMostSlices = 65536;
constexpr uint64_t kMostJobs = 256;

// The CPUs this process may run on (taskset's), at least 1.
unsigned usable_cpus() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  const int n = CPU_COUNT(&set);
  return n < 1 ? 1 : static_cast<unsigned>(n);
}

// Bytes of capture in flight across the threads' stretches, about: a few
// threads take longer stretches, so that fewer merges and fresh histograms
// are paid for (on two cores 4 MiB stretches took 6 % off a summary of
// 1 MiB ones), while many threads keep to 1 MiB each.
constexpr uint64_t kStretchBudget = uint64_t{8} << 20;
constexpr uint64_t kLongestStretch = uint64_t{4} << 20;

// Bytes of capture per stretch: QUEMON_SLICES_STRETCH_BYTES, for tests that
// want many stretches from a small capture. Otherwise the share of the
// budget of each thread, between 1 and 4 MiB, or for a file that would
// give each thread only a few, less (at least 256 KiB, below which merging
// the stretches would cost more than it saves), so that the threads finish
// together.
size_t stretch_bytes(int fd, unsigned jobs) {
  const char *text = getenv("QUEMON_SLICES_STRETCH_BYTES");
  uint64_t n = 0;
  if (text != nullptr && parse_event_time(text, &n) && n != 0 && n <= (uint64_t{1} << 30)) {
    return static_cast<size_t>(n);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kDefaultStretchBytes;
  const uint64_t longest =
      std::clamp<uint64_t>(kStretchBudget / jobs, kDefaultStretchBytes, kLongestStretch);
  const uint64_t share = static_cast<uint64_t>(st.st_size) / (uint64_t{jobs} * 8);
  return static_cast<size_t>(std::clamp<uint64_t>(share, 256 << 10, longest));
}

// The length of a file, 0 for a pipe or anything else without one.
uint64_t input_bytes(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint64_t>(st.st_size);
}

const char *program_name() {
  return program_invocation_short_name;
}

[[noreturn]] void bad_usage(const std::string &message) {
  usage_fault(program_name(), message);
}

// Seconds after the run's first timestamped event: "5s", "0.25s", "1e-3s"
// -- the clock rate's grammar, then 's'.

bool parse_relative_seconds(const char *text, double *out) {
  const size_t n = strlen(text);
  if (n < 2 || text[n - 1] != 's') return false;
  const std::string number(text, n - 1);
  if (number.find_first_not_of("0") == std::string::npos) {
    *out = 0;  // "0s": the first timestamped event itself
    return true;
  }
  return parse_clock_hz(number.c_str(), out);
}

struct Options {
  Selection selection;
  bool keep_early = false;
  uint32_t slices = kDefaultSlices;
  double clock_hz = 0;
  std::string clock_from;  // "--clock-hz" or "QUEMON_CLOCK_HZ"
  RelativeBounds relative;
  uint16_t ethertype = kDefaultEthertype;
  unsigned jobs = 0;  // 0: the CPUs it may run on
  std::string table, summary, summary_csv, csv, delays, delay_cdf;
  const char *input = nullptr;  // null or "-": standard input
};

Options parse_options(int argc, char **argv) {
  enum {
    kTable = 256,
    kSummary,
    kSummaryCsv,
    kCsv,
    kDelays,
    kDelayCdf,
    kFrom,
    kTo,
    kKeepEarly,
    kClockHz,
    kVersion
  };
  static const option kLong[] = {{"table", required_argument, nullptr, kTable},
                                 {"summary-text", required_argument, nullptr, kSummary},
                                 {"summary-csv", required_argument, nullptr, kSummaryCsv},
                                 {"csv", required_argument, nullptr, kCsv},
                                 {"delays", required_argument, nullptr, kDelays},
                                 {"delay-cdf", required_argument, nullptr, kDelayCdf},
                                 {"slices", required_argument, nullptr, 'n'},
                                 {"queues", required_argument, nullptr, 'q'},
                                 {"from", required_argument, nullptr, kFrom},
                                 {"to", required_argument, nullptr, kTo},
                                 {"keep-early", no_argument, nullptr, kKeepEarly},
                                 {"clock-hz", required_argument, nullptr, kClockHz},
                                 {"jobs", required_argument, nullptr, 'j'},
                                 {"help", no_argument, nullptr, 'h'},
                                 {"version", no_argument, nullptr, kVersion},
                                 {nullptr, 0, nullptr, 0}};
  Options o;
  bool have_from = false, have_to = false;
  double rel_from = 0, rel_to = 0;
  opterr = 0;
  while (true) {
    const int at = optind;
    const int c = getopt_long(argc, argv, "+:n:q:e:j:h", kLong, nullptr);
    if (c == -1) break;
    switch (c) {
      case kTable:
        o.table = optarg;
        break;
      case kSummary:
        o.summary = optarg;
        break;
      case kSummaryCsv:
        o.summary_csv = optarg;
        break;
      case kCsv:
        o.csv = optarg;
        break;
      case kDelays:
        o.delays = optarg;
        break;
      case kDelayCdf:
        o.delay_cdf = optarg;
        break;
      case 'n':
        o.slices =
            static_cast<uint32_t>(count_option("slice count", optarg, kMostSlices, bad_usage));
        if (o.slices == 0) bad_usage("bad slice count '0' (1 to 65536)");
        break;
      case 'q':
        if (!parse_queue_list(optarg, &o.selection.queues)) {
          bad_usage(std::string("bad queue list '") + optarg + "' (queues 0..7, e.g. 0,3 or 0-3)");
        }
        break;
      case kFrom:
      case kTo: {
        uint64_t t;
        double seconds;
        const bool from = c == kFrom;
        if (parse_relative_seconds(optarg, &seconds)) {
          (from ? rel_from : rel_to) = seconds;
          (from ? o.relative.from : o.relative.to) = true;
          (from ? o.selection.from : o.selection.to) = from ? 0 : UINT64_MAX;
        } else if (parse_event_time(optarg, &t)) {
          (from ? o.selection.from : o.selection.to) = t;
          (from ? o.relative.from : o.relative.to) = false;
        } else {
          bad_usage(std::string("bad event time '") + optarg +
                    "' (decimal, hexadecimal after 0x, or seconds such as 5s)");
        }
        (from ? have_from : have_to) = true;
        break;
      }
      case kKeepEarly:
        o.keep_early = true;
        break;
      case kClockHz:
        if (!parse_clock_hz(optarg, &o.clock_hz)) {
          bad_usage(std::string("bad clock rate '") + optarg +
                    "' (a positive number of Hz, e.g. 125e6)");
        }
        o.clock_from = "--clock-hz";
        break;
      case 'e':
        if (!parse_ethertype(optarg, &o.ethertype)) {
          bad_usage(std::string("bad EtherType '") + optarg + "' (0x and 1 to 4 hex digits)");
        }
        break;
      case 'j':
        o.jobs = static_cast<unsigned>(count_option("thread count", optarg, kMostJobs, bad_usage));
        if (o.jobs == 0) bad_usage("bad thread count '0' (1 to 256)");
        break;
      case 'h':
        fputs(kUsage, stdout);
        exit(0);
      case kVersion:
        print_version("quemon-slices");
        exit(0);
      default:
        refuse_option(program_name(), c, option_being_read(argv, argc, at), kLong);
    }
  }
  if (o.clock_from.empty()) {
    std::string error;
    const int from_env = clock_hz_from_environment(&o.clock_hz, &error);
    if (from_env < 0) bad_usage(error);
    if (from_env > 0) o.clock_from = "QUEMON_CLOCK_HZ";
  }
  if ((o.relative.from || o.relative.to) && o.clock_hz <= 0) {
    bad_usage(
        "a time in seconds (--from/--to Ns) needs a clock rate (--clock-hz or "
        "QUEMON_CLOCK_HZ)");
  }
  // Seconds become clock counts after the run's first timestamped event.
  const auto counts_of = [&](double seconds) {
    const double counts = nearbyint(seconds * o.clock_hz);
    return counts >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(counts);
  };
  if (o.relative.from) o.relative.from_offset = counts_of(rel_from);
  if (o.relative.to) o.relative.to_offset = counts_of(rel_to);
  if (have_from && have_to && o.relative.from == o.relative.to &&
      (o.relative.from ? o.relative.from_offset > o.relative.to_offset
                       : o.selection.from > o.selection.to)) {
    bad_usage("--from is after --to");
  }
  if (optind < argc) o.input = argv[optind++];
  if (optind < argc) bad_usage(std::string("more than one input: ") + argv[optind]);
  if (o.table.empty() && o.summary.empty() && o.summary_csv.empty() && o.csv.empty() &&
      o.delays.empty() && o.delay_cdf.empty()) {
    o.table = "-";
  }
  return o;
}

// Every output of the run; the ones not asked for stay unopened.
struct Outputs {
  OutputFile table, summary, summary_csv, csv, delays, delay_cdf;
  OutputFile *all[6] = {&table, &summary, &summary_csv, &csv, &delays, &delay_cdf};
};

int open_outputs(const Options &o, Outputs *out, std::string *error) {
  const std::string *paths[6] = {&o.table, &o.summary, &o.summary_csv,
                                 &o.csv,   &o.delays,  &o.delay_cdf};
  for (int i = 0; i < 6; ++i) {
    if (!paths[i]->empty() && output_open(out->all[i], *paths[i], error) != 0) return -1;
  }
  return 0;
}

int write_text(OutputFile *out, const std::string &text, std::string *error) {
  if (out->file.fd < 0) return 0;
  return output_write(out, text.data(), text.size(), error);
}

// Why a run without a selected event has no table: what the input held.
std::string no_event_text(const Pipeline &p, double clock_hz) {
  if (p.events == 0) return "no event in the input";
  const Pipeline::Span &s = p.span;
  std::string text = "no event in the selection; the run spans times " + std::to_string(s.low) +
                     " to " + std::to_string(s.high) + " (" + std::to_string(s.events) +
                     (s.events == 1 ? " event" : " events");
  if (clock_hz > 0) {
    char seconds[64];
    snprintf(seconds, sizeof seconds, ", %.9g s", static_cast<double>(s.high - s.low) / clock_hz);
    text += seconds;
  }
  return text + ")";
}

// Discards before printing, so rows held back for standard output come out ahead of the message.
// Outputs that were never opened are passed over by output_discard.
[[noreturn]] void fail(Outputs *out, const std::string &error) {
  for (OutputFile *f : out->all) output_discard(f);
  fprintf(stderr, "%s: %s\n", program_name(), error.c_str());
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  const Options o = parse_options(argc, argv);
  signal(SIGPIPE, SIG_IGN);  // a reader that goes away is seen as EPIPE

  int fd = STDIN_FILENO;
  std::string name = "(standard input)";
  if (o.input != nullptr && strcmp(o.input, "-") != 0) {
    name = o.input;
    fd = open(o.input, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      fprintf(stderr, "%s: %s: %s\n", program_name(), o.input, strerror(errno));
      return 1;
    }
  }
  // Before anything is read: no output over the input, over another output
  // of this run, or over a capture file.
  const std::pair<const char *, const std::string *> named[] = {
      {"--table", &o.table}, {"--summary-text", &o.summary}, {"--summary-csv", &o.summary_csv},
      {"--csv", &o.csv},     {"--delays", &o.delays},        {"--delay-cdf", &o.delay_cdf}};
  std::vector<OutputUse> uses;
  for (const auto &[option, path] : named) {
    if (!path->empty()) uses.push_back({option, *path});
  }
  const std::string refusal = output_refusal(fd, uses);
  if (!refusal.empty()) {
    fprintf(stderr, "%s: %s\n", program_name(), refusal.c_str());
    return 2;
  }
  // A stop by a signal leaves no half-written file of ours behind.
  out_file_clean_on_stop_signals();

  Outputs out;
  std::string error;
  if (open_outputs(o, &out, &error) != 0) fail(&out, error);
  EventCsv csv;
  if (!o.csv.empty() && event_csv_begin(&csv, &out.csv, o.clock_hz, &error) != 0) {
    fail(&out, error);
  }
  const bool only_csv = o.table.empty() && o.summary.empty() && o.summary_csv.empty() &&
                        o.delays.empty() && o.delay_cdf.empty();
  Pipeline pipeline;
  // Only what is asked for: without the slice table, one slice holds the
  // summary's totals.
  pipeline_init(&pipeline, o.selection, o.keep_early, o.table.empty() ? 1 : o.slices,
                o.csv.empty() ? nullptr : &csv, only_csv, !o.table.empty());
  pipeline.relative = o.relative;
  // Every output but the event table needs the delays.
  DelayCsv delay_csv;
  static DelayRoad delays;  // large, and pointed at by its matcher: not on the stack
  if (!only_csv) {
    if (!o.delays.empty() && delay_csv_begin(&delay_csv, &out.delays, o.clock_hz, &error) != 0) {
      fail(&out, error);
    }
    delay_road_init(&delays, o.selection.queues, o.selection.from, o.selection.to, &pipeline.slicer,
                    o.delays.empty() ? nullptr : &delay_csv);
    pipeline.delays = &delays;
  }
  Progress progress;
  progress_start(&progress, program_name());

  // The first bytes tell a capture from lines.
  char head[4];
  size_t head_len = 0;
  while (head_len < sizeof head) {
    const ssize_t n = read(fd, head + head_len, sizeof head - head_len);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(&out, name + ": " + strerror(errno));
    }
    head_len += static_cast<size_t>(n);
  }
  const auto *magic = reinterpret_cast<const unsigned char *>(head);
  // Rows in the order of the input come from one thread.
  const unsigned jobs = o.jobs != 0 ? o.jobs : usable_cpus();
  const bool in_stretches =
      jobs > 1 && is_classic_pcap(magic, head_len) && o.csv.empty() && o.delays.empty();
  int status;
  if (in_stretches) {
    StretchRun how;
    how.jobs = jobs;
    how.stretch_bytes = stretch_bytes(fd, jobs);
    how.input_bytes = input_bytes(fd);
    status = read_capture_stretches(fd, name, head, head_len, o.ethertype, &pipeline, &progress,
                                    how, &error);
  } else if (is_capture_magic(magic, head_len)) {
    status = read_capture(fd, name, head, head_len, o.ethertype, &pipeline, &progress, &error);
  } else {
    status = read_report_lines(fd, name, head, head_len, &pipeline, &progress, &error);
  }
  progress_end(&progress);
  if (status != 0) fail(&out, error);
  // The input stays open to the end: after an early stop (the event table's
  // reader went away) a reader thread may still be inside read(2) on it.
  if (pipeline_finish(&pipeline, &error) != 0) fail(&out, error);
  pipeline_free(&pipeline);
  if (pipeline.selected == 0) fail(&out, name + ": " + no_event_text(pipeline, o.clock_hz));

  if (pipeline.delays != nullptr) {
    const DelayCounts total = delay_total(pipeline.delays->matcher);
    if (total.mismatches != 0) {
      fprintf(stderr,
              "%s: warning: %llu matched removes carry another length than their store: a "
              "queue did not work first in, first out, and its delays are not to be trusted\n",
              program_name(), static_cast<unsigned long long>(total.mismatches));
    }
  }
  if ((!o.csv.empty() && event_csv_end(&csv, &error) != 0) ||
      (!o.delays.empty() && delay_csv_end(&delay_csv, &error) != 0) ||
      write_text(&out.table, slice_table_csv(pipeline), &error) != 0 ||
      write_text(&out.summary, summary_text(pipeline, o.clock_hz, o.clock_from), &error) != 0 ||
      write_text(&out.summary_csv, summary_csv(pipeline, o.clock_hz), &error) != 0 ||
      write_text(&out.delay_cdf, delay_cdf_csv(pipeline, o.clock_hz), &error) != 0) {
    fail(&out, error);
  }
  // Every output written out before any takes its name, so that a failing
  // one leaves the others' previous files too.
  for (OutputFile *f : out.all) {
    if (output_flush(f, &error) != 0) fail(&out, error);
  }
  for (OutputFile *f : out.all) {
    if (output_close(f, &error) != 0) fail(&out, error);
  }
  return 0;
}
