// The quemon benchmark: writes a large capture with evgen, then measures
// quemon -o against a printf-per-event baseline, the read floor (a libpcap
// loop touching every event word) and the write floor (copying quemon's
// output to /dev/null), and quemon's peak memory at two capture sizes.
// Then, for each mix of events that evgen makes (counter ranges, record
// density, no records, all drops), quemon against the two floors of that
// mix's capture. Prints the figures as markdown tables and checks the
// targets:
//   - quemon decodes at least 10 times as many events per second as the
//     baseline;
//   - quemon's time is at most 3 times the sum of the two floors;
//   - on every mix, quemon's time is at most 2 times the sum of that mix's
//     floors, and the small-counter and default mixes reach 100 M events/s;
//   - quemon's peak resident memory stays under 80 MiB at both capture
//     sizes: the decoder's 16 MiB and at most 64 MiB of output buffers
//     queued for the writer thread, a bound that the run's length does not
//     move.
// Exit status 0 when every target is met, 1 otherwise.
//
// Usage: quemon_bench [--frames N] [--small N] [--mix-frames N] [--runs R] [--bin DIR]
//                     [--tmp DIR] [--keep] [--mixes-only]
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/testkit.hpp"

namespace {

struct Settings {
  unsigned long long frames = 200000;
  unsigned long long small_frames = 20000;
  unsigned long long mix_frames = 50000;
  int runs = 3;
  bool mixes_only = false;
  std::string bin_dir = QM_BIN_DIR;
  std::string bench_dir = QM_BENCH_DIR;
  std::string tmp_dir;
  bool keep = false;
};

struct Timed {
  int status = -1;             // exit status, or 128 + signal number
  double seconds = 0;          // wall-clock time
  long max_rss_kib = 0;        // peak resident set of the child
  std::vector<double> rounds;  // every round's wall-clock time, in order (best_of_rounds)
};

// Runs `args` with standard output and error in the given files and
// measures it. Both streams go to files, so no thread reads pipes meanwhile.
Timed run(const std::vector<std::string> &args, const std::string &out, const std::string &err) {
  testkit::RunOptions files;
  files.stdout_path = out;
  files.stderr_path = err;
  const testkit::RunResult r = testkit::run_program(args, files);
  if (!r.err.empty()) std::fprintf(stderr, "quemon_bench: %s", r.err.c_str());  // could not start
  return {r.status, r.seconds, r.max_rss_kib, {}};
}

// The best of `runs` rounds for each command (standard output and error
// to /dev/null), the commands taking turns
// within a round: a machine whose speed drifts (other tenants, a busy
// sibling thread) slows the commands of a round alike, where runs of one
// command after another would hand the slow spell to one of them. Stops at
// the first failed run.
std::vector<Timed> best_of_rounds(int runs, const std::vector<std::vector<std::string>> &commands) {
  std::vector<Timed> best(commands.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t c = 0; c < commands.size(); ++c) {
      Timed t = run(commands[c], "/dev/null", "/dev/null");
      if (t.status != 0) {
        best[c] = t;
        return best;
      }
      Timed &b = best[c];
      if (i == 0 || t.seconds < b.seconds) {
        b.status = t.status;
        b.seconds = t.seconds;
      }
      b.max_rss_kib = std::max(b.max_rss_kib, t.max_rss_kib);
      b.rounds.push_back(t.seconds);
    }
  }
  return best;
}

// The best (fastest) of `runs` runs of one command; the peak memory is the
// largest seen.
Timed best_of(int runs, const std::vector<std::string> &args) {
  return best_of_rounds(runs, {args})[0];
}

// Whether file `a` from byte `skip` on equals file `b`; counts b's lines.
bool same_tail(const std::string &a, size_t skip, const std::string &b, unsigned long long &lines) {
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  fa.seekg(std::streamoff(skip));
  std::vector<char> ba(1 << 20), bb(1 << 20);
  lines = 0;
  for (;;) {
    fa.read(ba.data(), std::streamsize(ba.size()));
    fb.read(bb.data(), std::streamsize(bb.size()));
    std::streamsize na = fa.gcount(), nb = fb.gcount();
    if (na != nb || std::memcmp(ba.data(), bb.data(), size_t(na)) != 0) return false;
    lines += std::count(bb.begin(), bb.begin() + nb, '\n');
    if (na == 0) return true;
  }
}

off_t file_size(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool parse_count(const char *text, unsigned long long &value) {
  char *end;
  value = std::strtoull(text, &end, 10);
  return *text != '\0' && *end == '\0';
}

int usage(const char *complaint) {
  std::fprintf(
      stderr,
      "quemon_bench: %s\n"
      "Usage: quemon_bench [--frames N] [--small N] [--mix-frames N] [--runs R] [--bin DIR]\n"
      "                    [--tmp DIR] [--keep] [--mixes-only]\n",
      complaint);
  return 2;
}

int fail(const std::string &message) {
  std::fprintf(stderr, "quemon_bench: %s\n", message.c_str());
  return 1;
}

const char *verdict(bool met) {
  return met ? "met" : "MISSED";
}

// A mix of events: evgen's options that make it.
struct Mix {
  const char *name;
  std::vector<std::string> evgen_options;
  bool needs_100m;  // held to 100 M events/s as well
};

const Mix kMixes[] = {
    {"default (evgen's usual board)", {}, true},
    {"small counters (below 5,000)", {"--capacity", "9"}, true},
    {"counters above 10,000 (backlog of 100 packets)", {"--backlog", "100"}, false},
    {"size above 1,000,000 (backlog of 5,000 packets)", {"--backlog", "5000"}, false},
    {"both counters above 1,000,000 (backlog of 10^6)", {"--backlog", "1000000"}, false},
    {"a timestamp record before every other event", {"--stamp-every", "2"}, false},
    {"a timestamp record before every event", {"--stamp-every", "1"}, false},
    {"no timestamp record (all times below 2^19)", {"--no-stamps"}, false},
    {"all drops", {"--all-drops"}, false},
};

struct MixFigures {
  bool ok = false;      // every run succeeded
  bool agrees = false;  // quemon printed exactly evgen's expected lines
  unsigned long long events = 0;
  double quemon = 0, reads = 0, writes = 0;
  // The median over rounds of quemon's time over the floors' in the same
  // round: the commands of a round share the machine's speed of the moment.
  double round_ratio = 0;
};

// Writes the mix's capture and expected lines, checks quemon's output
// against them, then times quemon and the two floors on that capture.
MixFigures measure_mix(const Settings &s, const Mix &mix, const std::string &dir,
                       const std::string &evgen, const std::string &quemon,
                       const std::string &read_floor) {
  MixFigures m;
  const std::string capture = dir + "/mix.pcap", expect = dir + "/mix.expect",
                    out = dir + "/mix.out", err = dir + "/mix.err";
  std::vector<std::string> gen = {evgen,    "-w", capture,    "-n",  std::to_string(s.mix_frames),
                                  "--seed", "7",  "--expect", expect};
  gen.insert(gen.end(), mix.evgen_options.begin(), mix.evgen_options.end());
  unsigned long long frames = 0, event_frames = 0;
  if (run(gen, "/dev/null", err).status != 0 ||
      std::sscanf(testkit::read_file(err).c_str(),
                  "evgen: wrote %llu frames (%llu event frames, %llu events)", &frames,
                  &event_frames, &m.events) != 3) {
    std::fprintf(stderr, "quemon_bench: evgen failed on mix %s: %s", mix.name,
                 testkit::read_file(err).c_str());
    return m;
  }
  Timed saved = run({quemon, "-o", capture}, out, err);
  const std::string header = "Reading from file " + capture + ".\n";
  unsigned long long lines = 0;
  m.agrees = saved.status == 0 && testkit::read_file(err).empty() &&
             same_tail(out, header.size(), expect, lines) && lines == m.events;
  std::remove(expect.c_str());
  const std::vector<Timed> best =
      best_of_rounds(s.runs, {{quemon, "-o", capture}, {read_floor, capture}, {"/bin/cat", out}});
  const Timed &q = best[0], &reads = best[1], &writes = best[2];
  std::remove(out.c_str());
  std::remove(capture.c_str());
  m.ok = q.status == 0 && reads.status == 0 && writes.status == 0;
  m.quemon = q.seconds;
  m.reads = reads.seconds;
  m.writes = writes.seconds;
  // After a failed run the commands may have run different numbers of rounds.
  const size_t rounds = std::min({q.rounds.size(), reads.rounds.size(), writes.rounds.size()});
  std::vector<double> ratios;
  for (size_t i = 0; i < rounds; ++i) {
    ratios.push_back(q.rounds[i] / (reads.rounds[i] + writes.rounds[i]));
  }
  std::sort(ratios.begin(), ratios.end());
  m.round_ratio = ratios.empty() ? 0 : ratios[ratios.size() / 2];
  return m;
}

// The mix table; true when every mix meets its targets.
bool print_mixes(const Settings &s, const std::string &dir, const std::string &evgen,
                 const std::string &quemon, const std::string &read_floor) {
  std::printf("Mixes: %llu event frames of 1514 bytes each (seed 7), best of %d runs\n\n",
              s.mix_frames, s.runs);
  std::printf(
      "| mix | events/s | quemon / (read + write floors) | median of the rounds | lines |\n");
  std::printf("|---|---:|---:|---:|---|\n");
  std::fflush(stdout);
  bool all_met = true;
  for (const Mix &mix : kMixes) {
    MixFigures m = measure_mix(s, mix, dir, evgen, quemon, read_floor);
    if (!m.ok) {
      std::printf("| %s | failed | | | |\n", mix.name);
      all_met = false;
      continue;
    }
    const double rate = double(m.events) / m.quemon, ratio = m.quemon / (m.reads + m.writes);
    const bool met = m.agrees && ratio <= 2 && (!mix.needs_100m || rate >= 100e6);
    all_met = all_met && met;
    std::printf("| %s | %.1f M | %.2f%s | %.2f | %s |\n", mix.name, rate / 1e6, ratio,
                met ? "" : " MISSED", m.round_ratio,
                m.agrees ? "as expected" : "DIFFER FROM evgen's");
    std::fflush(stdout);
  }
  std::printf(
      "\ntargets: every mix at most 2x the floors (best runs), the first two at 100 M "
      "events/s or more\n\n");
  return all_met;
}

}  // namespace

int main(int argc, char **argv) {
  Settings s;
  if (const char *tmp = std::getenv("TMPDIR")) s.tmp_dir = tmp;
  if (s.tmp_dir.empty()) s.tmp_dir = "/tmp";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    unsigned long long n;
    if (a == "--keep") {
      s.keep = true;
    } else if (a == "--frames" && has_value && parse_count(argv[i + 1], n) && n >= 10) {
      s.frames = n;
      ++i;
    } else if (a == "--mix-frames" && has_value && parse_count(argv[i + 1], n) && n >= 10) {
      s.mix_frames = n;
      ++i;
    } else if (a == "--mixes-only") {
      s.mixes_only = true;
    } else if (a == "--small" && has_value && parse_count(argv[i + 1], n) && n >= 1) {
      s.small_frames = n;
      ++i;
    } else if (a == "--runs" && has_value && parse_count(argv[i + 1], n) && n >= 1 && n <= 100) {
      s.runs = int(n);
      ++i;
    } else if (a == "--bin" && has_value) {
      s.bin_dir = argv[++i];
    } else if (a == "--tmp" && has_value) {
      s.tmp_dir = argv[++i];
    } else if (a == "--help") {
      std::printf(
          "Usage: quemon_bench [--frames N] [--small N] [--mix-frames N] [--runs R] [--bin DIR]\n"
          "                    [--tmp DIR] [--keep] [--mixes-only]\n");
      return 0;
    } else {
      return usage(("bad argument '" + a + "'").c_str());
    }
  }
  const std::string evgen = s.bin_dir + "/evgen", quemon = s.bin_dir + "/quemon";
  const std::string baseline = s.bench_dir + "/quemon_printf_baseline";
  const std::string read_floor = s.bench_dir + "/quemon_read_floor";
  for (const std::string &program : {evgen, quemon, baseline, read_floor})
    if (access(program.c_str(), X_OK) != 0) return fail(program + " is not built");

  std::optional<testkit::TempDir> scratch;
  try {
    scratch.emplace("quemon-bench", s.tmp_dir);
  } catch (const std::runtime_error &e) {
    return fail(e.what());
  }
  if (s.keep) scratch->keep();
  const std::string dir = scratch->path();
  auto file = [&](const char *name) { return dir + "/" + name; };

  std::printf("on %s, %ld processors\n\n", testkit::cpu_model().c_str(),
              sysconf(_SC_NPROCESSORS_ONLN));
  const bool mixes_met = print_mixes(s, dir, evgen, quemon, read_floor);
  if (s.mixes_only) return mixes_met ? 0 : 1;

  // The captures.
  std::printf("quemon benchmark: %llu event frames of 1514 bytes (seed 7), best of %d runs\n",
              s.frames, s.runs);
  std::fflush(stdout);
  Timed gen = run({evgen, "-w", file("big.pcap"), "-n", std::to_string(s.frames), "--seed", "7"},
                  "/dev/null", file("evgen.err"));
  unsigned long long frames = 0, event_frames = 0, events = 0;
  if (gen.status != 0 || std::sscanf(testkit::read_file(file("evgen.err")).c_str(),
                                     "evgen: wrote %llu frames (%llu event frames, %llu events)",
                                     &frames, &event_frames, &events) != 3) {
    return fail("evgen failed: " +
                testkit::read_file(file("evgen.err")));  // read before the removal
  }
  Timed gen_small =
      run({evgen, "-w", file("small.pcap"), "-n", std::to_string(s.small_frames), "--seed", "7"},
          "/dev/null", "/dev/null");
  if (gen_small.status != 0) {
    return fail("evgen failed on the small capture");
  }

  // Untimed runs that keep the outputs: quemon's must equal the baseline's
  // (after quemon's "Reading from file" line), and it feeds the write floor.
  Timed saved = run({quemon, "-o", file("big.pcap")}, file("quemon.out"), file("quemon.err"));
  Timed base_saved = run({baseline, file("big.pcap")}, file("baseline.out"), "/dev/null");
  const std::string header = "Reading from file " + file("big.pcap") + ".\n";
  unsigned long long lines = 0;
  bool outputs_agree = saved.status == 0 && base_saved.status == 0 &&
                       testkit::read_file(file("quemon.err")).empty() &&
                       same_tail(file("quemon.out"), header.size(), file("baseline.out"), lines) &&
                       lines == events;
  std::remove(file("baseline.out").c_str());
  const off_t output_bytes = file_size(file("quemon.out"));

  // The timed runs.
  const std::vector<Timed> best = best_of_rounds(s.runs, {{quemon, "-o", file("big.pcap")},
                                                          {read_floor, file("big.pcap")},
                                                          {"/bin/cat", file("quemon.out")}});
  const Timed &q = best[0], &reads = best[1], &writes = best[2];
  const Timed q_small = best_of(s.runs, {quemon, "-o", file("small.pcap")});
  const Timed base = best_of(1, {baseline, file("big.pcap")});
  scratch.reset();  // the captures and quemon's output take gigabytes
  for (const Timed *t : {&q, &q_small, &base, &reads, &writes})
    if (t->status != 0) return fail("a measured run failed");

  const double ev = double(events);
  const double speedup = base.seconds / q.seconds;
  const double floor_ratio = q.seconds / (reads.seconds + writes.seconds);
  const double mib = 1024.0, big_rss = q.max_rss_kib / mib, small_rss = q_small.max_rss_kib / mib;
  const bool speed_met = speedup >= 10, floor_met = floor_ratio <= 3;
  const bool memory_met = big_rss < 80 && small_rss < 80;

  std::printf("evgen wrote %llu frames, %llu events, in %.2f s (%.1f M events/s)\n", frames, events,
              gen.seconds, ev / gen.seconds / 1e6);
  std::printf("quemon's %llu lines %s the printf baseline's\n\n", lines,
              outputs_agree ? "equal" : "DIFFER FROM");
  std::printf("| measurement | time (s) | events/s | note |\n");
  std::printf("|---|---:|---:|---|\n");
  std::printf("| `quemon -o` to /dev/null | %.3f | %.1f M | peak RSS %.1f MiB |\n", q.seconds,
              ev / q.seconds / 1e6, big_rss);
  std::printf("| printf-per-event baseline | %.3f | %.1f M | one run |\n", base.seconds,
              ev / base.seconds / 1e6);
  std::printf("| read floor (libpcap loop touching every event word) | %.3f | %.1f M | |\n",
              reads.seconds, ev / reads.seconds / 1e6);
  std::printf(
      "| write floor (`cat` of quemon's output to /dev/null) | %.3f | %.1f M | %.2f GB of lines "
      "|\n",
      writes.seconds, ev / writes.seconds / 1e6, double(output_bytes) / 1e9);
  std::printf("| `quemon -o` on %llu frames | %.3f | %.1f M | peak RSS %.1f MiB |\n\n",
              s.small_frames, q_small.seconds,
              ev * double(s.small_frames) / double(s.frames) / q_small.seconds / 1e6, small_rss);
  std::printf("speed-up over the baseline: %.1fx (target at least 10x): %s\n", speedup,
              verdict(speed_met));
  std::printf("quemon time / (read floor + write floor): %.2f (target at most 3): %s\n",
              floor_ratio, verdict(floor_met));
  std::printf(
      "peak memory: %.1f MiB at %llu frames, %.1f MiB at %llu frames (target under 80 MiB "
      "at both): %s\n",
      big_rss, s.frames, small_rss, s.small_frames, verdict(memory_met));
  return mixes_met && outputs_agree && speed_met && floor_met && memory_met ? 0 : 1;
}
