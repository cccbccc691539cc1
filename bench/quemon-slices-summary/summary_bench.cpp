// quemon-slices' per-queue summary against quemon: for each mix of events
// and each capture size, evgen writes a capture, and rounds of these
// commands run on it, each command once per round, in turn:
//   (a) taskset -c 0 quemon -o CAPTURE > /dev/null      (the reference)
//   (b) quemon-slices --summary-text /dev/null --summary-csv /dev/null CAPTURE
//       on every core the benchmark may use
//   (c) the same under taskset -c 0,1
//   (d) the same under taskset -c 0
//   (e) quemon-slices --delays FILE CAPTURE on every core (rows per second)
//   (f) quemon-plot CAPTURE -o FILE.png (unless --no-picture)
// Taking turns within a round matters on a machine whose speed drifts: a
// slow spell slows every command of that round alike, so the ratio of two
// commands in one round says more than either time alone.
//
// Each command's wall time is taken on the monotonic clock around its
// fork, exec and wait, and its peak memory is the ru_maxrss that wait4
// returns. taskset execs the program in its own process (it does not fork),
// so under taskset that is the program's own peak; quemon-plot's figure is
// the larger of its own and its quemon-slices child's, as wait4 reports the
// peak of the process and of the children it waited for.
//
// Goals marked in the tables: (b) at most 0.5 times quemon's one-core time,
// (c) at most 1.0 times, every command's peak under 256 MiB. The ratios are
// judged on the median of the per-round ratios; the ratio of the minimums is
// printed beside it.
//
// Exit status: 0 every goal met, 1 a goal missed, 2 bad command line,
// 3 a command failed (its standard error is printed) or the run was stopped.
// The captures and outputs live in a directory of their own under --tmp,
// removed at the end, on failure and on SIGINT, SIGTERM or SIGHUP. Each
// capture is kept for all the rounds on it and removed once its table is
// printed, so that at most one (3 GB at 2,000,000 frames) is on disk.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include "tests/support/environment.hpp"

namespace {

constexpr double kSummaryGoalAllCores = 0.5;  // (b) against (a)
constexpr double kSummaryGoalTwoCores = 1.0;  // (c) against (a)
constexpr double kPeakGoalMib = 256;

struct Mix {
  const char *name;   // as given to --mixes
  const char *label;  // in the tables
  std::vector<std::string> evgen_options;
};

const Mix kMixes[] = {
    {"default", "default (evgen's usual board)", {}},
    {"backlog",
     "a million packets queued on every queue, `--backlog 1000000`",
     {"--backlog", "1000000"}},
    {"all-drops", "every event a drop, `--all-drops`", {"--all-drops"}},
    {"stamp-every-1",
     "a timestamp record before every event, `--stamp-every 1`",
     {"--stamp-every", "1"}},
    {"capacity-2", "at most 2 packets on a queue, `--capacity 2`", {"--capacity", "2"}},
};

struct Settings {
  std::string bin_dir = QM_BIN_DIR;
  int rounds = 5;
  std::vector<unsigned long long> frames = {50000, 400000, 2000000};
  // The backlog mix at most this many frames (0: no limit). evgen's model
  // of a million queued packets per queue is no slower per frame than the
  // default mix on this machine (0.69 s against 0.50 s for 50,000 frames),
  // so by default it runs at the full sizes.
  unsigned long long backlog_frames = 0;
  std::string tmp_dir;
  std::vector<const Mix *> mixes;
  bool picture = true;
};

// ---- stopping -------------------------------------------------------------

volatile sig_atomic_t g_stop_signal = 0;
std::string g_scratch;  // our own directory, removed on every way out

void on_stop_signal(int sig) {
  g_stop_signal = sig;
}

// Installed without SA_RESTART, so a wait4 in progress returns EINTR and
// the child can be stopped and the scratch directory removed.
void catch_stop_signals() {
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &sa, nullptr);
}

void remove_scratch() {
  if (g_scratch.empty()) return;
  std::error_code ignored;
  std::filesystem::remove_all(g_scratch, ignored);
  g_scratch.clear();
}

// ---- running one command --------------------------------------------------

struct Run {
  int status = -1;       // exit status, 128 + signal, 127 cannot run, -1 stopped
  double seconds = 0;    // wall time, fork to reaped
  long max_rss_kib = 0;  // ru_maxrss from wait4
};

double monotonic_now() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Runs argv (argv[0] looked up in PATH when it has no '/') with standard
// input /dev/null, standard output into out_path and standard error into
// err_path (both created or truncated). A stop signal while it runs sends
// it SIGTERM and gives status -1.
Run run_command(const std::vector<std::string> &argv, const std::string &out_path,
                const std::string &err_path) {
  std::vector<char *> args;
  for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  Run r;
  if (g_stop_signal != 0) return r;
  const double start = monotonic_now();
  const pid_t pid = fork();
  if (pid < 0) {
    std::fprintf(stderr, "quemon_slices_summary_bench: fork: %s\n", std::strerror(errno));
    return r;
  }
  if (pid == 0) {
    // The child: only async-signal-safe calls until exec.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaction(sig, &dfl, nullptr);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, STDIN_FILENO);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    execvp(args[0], args.data());
    const char *why = std::strerror(errno);
    (void)!write(STDERR_FILENO, "cannot run ", 11);
    (void)!write(STDERR_FILENO, args[0], std::strlen(args[0]));
    (void)!write(STDERR_FILENO, ": ", 2);
    (void)!write(STDERR_FILENO, why, std::strlen(why));
    (void)!write(STDERR_FILENO, "\n", 1);
    _exit(127);
  }
  int status = 0;
  struct rusage usage = {};
  bool stopped = false;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::fprintf(stderr, "quemon_slices_summary_bench: wait4: %s\n", std::strerror(errno));
      return r;
    }
    if (g_stop_signal != 0 && !stopped) {
      kill(pid, SIGTERM);
      stopped = true;
    }
  }
  r.seconds = monotonic_now() - start;
  r.max_rss_kib = usage.ru_maxrss;
  if (stopped || g_stop_signal != 0) {
    r.status = -1;
  } else if (WIFEXITED(status)) {
    r.status = WEXITSTATUS(status);
  } else {
    r.status = 128 + WTERMSIG(status);
  }
  return r;
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Lines in a file (newline characters), read in large blocks.
unsigned long long count_lines(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  unsigned long long lines = 0;
  while (in.read(block.data(), std::streamsize(block.size())) || in.gcount() > 0)
    lines += std::count(block.begin(), block.begin() + in.gcount(), '\n');
  return lines;
}

// Reads the whole file once, so the first round finds it in the page cache
// as the later rounds do.
void warm_page_cache(const std::string &path) {
  (void)count_lines(path);
}

// ---- figures --------------------------------------------------------------

double min_of(std::vector<double> v) {
  return v.empty() ? 0 : *std::min_element(v.begin(), v.end());
}

double median_of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A count with thousands separators: 2000000 as 2,000,000.
std::string grouped(unsigned long long n) {
  std::string digits = std::to_string(n), out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string fixed(double value, int decimals) {
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  return text;
}

std::string per_second(double count, double seconds) {
  if (seconds <= 0) return "-";
  const double rate = count / seconds;
  return rate >= 1e6 ? fixed(rate / 1e6, 2) + " M/s" : fixed(rate / 1e3, 1) + " k/s";
}

std::string load_average() {
  std::string text = read_text("/proc/loadavg");
  // "1.00 0.50 0.25 2/300 1234": the first three fields.
  std::istringstream in(text);
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : -1;
}

// ---- the command line -----------------------------------------------------

int usage(const std::string &complaint) {
  std::fprintf(stderr,
               "quemon_slices_summary_bench: %s\n"
               "Usage: quemon_slices_summary_bench [--bin DIR] [--rounds N] [--frames LIST]\n"
               "         [--tmp DIR] [--mixes LIST] [--backlog-frames N] [--no-picture]\n"
               "  --frames LIST   capture sizes in event frames (default 50000,400000,2000000)\n"
               "  --mixes LIST    of default, backlog, all-drops, stamp-every-1, capacity-2\n"
               "                  (default: all)\n"
               "  --backlog-frames N  the backlog mix at most N frames (default: no limit)\n",
               complaint.c_str());
  return 2;
}

bool parse_count(const std::string &text, unsigned long long &value) {
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return false;
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  return errno == 0;
}

std::vector<std::string> split_commas(const std::string &text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ',')) parts.push_back(part);
  return parts;
}

// 0, or the exit status of a bad command line.
int parse_settings(int argc, char **argv, Settings &s) {
  const char *tmp = std::getenv("TMPDIR");
  s.tmp_dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    unsigned long long n = 0;
    if (arg == "--no-picture") {
      s.picture = false;
    } else if (!has_value) {
      return usage(arg == "--bin" || arg == "--rounds" || arg == "--frames" || arg == "--tmp" ||
                           arg == "--mixes" || arg == "--backlog-frames"
                       ? arg + " needs a value"
                       : "unknown option " + arg);
    } else if (arg == "--bin") {
      s.bin_dir = argv[++i];
    } else if (arg == "--tmp") {
      s.tmp_dir = argv[++i];
    } else if (arg == "--rounds") {
      if (!parse_count(argv[++i], n) || n < 1 || n > 1000)
        return usage("--rounds takes a count, 1..1000");
      s.rounds = int(n);
    } else if (arg == "--backlog-frames") {
      if (!parse_count(argv[++i], n)) return usage("--backlog-frames takes a count");
      s.backlog_frames = n;
    } else if (arg == "--frames") {
      s.frames.clear();
      for (const std::string &part : split_commas(argv[++i])) {
        if (!parse_count(part, n) || n < 1) return usage("--frames takes counts of at least 1");
        s.frames.push_back(n);
      }
      if (s.frames.empty()) return usage("--frames takes counts of at least 1");
    } else if (arg == "--mixes") {
      for (const std::string &part : split_commas(argv[++i])) {
        const Mix *found = nullptr;
        for (const Mix &m : kMixes)
          if (part == m.name) found = &m;
        if (found == nullptr) return usage("unknown mix '" + part + "'");
        s.mixes.push_back(found);
      }
      if (s.mixes.empty()) return usage("--mixes names no mix");
    } else {
      return usage("unknown option " + arg);
    }
  }
  if (s.mixes.empty())
    for (const Mix &m : kMixes) s.mixes.push_back(&m);
  return 0;
}

// ---- one capture ----------------------------------------------------------

struct Command {
  std::string name;  // in the table
  std::vector<std::string> argv;
  std::string out;              // its standard output
  std::vector<double> seconds;  // one per round
  long peak_kib = 0;            // the largest over the rounds
};

// Prints a failed command's status and standard error; 3.
int report_failure(const std::string &what, const Run &r, const std::string &err_path) {
  if (r.status == -1 && g_stop_signal != 0) {
    std::fprintf(stderr, "quemon_slices_summary_bench: stopped by signal %d during %s\n",
                 int(g_stop_signal), what.c_str());
    return 3;
  }
  std::fprintf(stderr,
               "quemon_slices_summary_bench: %s failed with status %d; its standard error:\n%s",
               what.c_str(), r.status, read_text(err_path).c_str());
  return 3;
}

std::string joined(const std::vector<std::string> &argv) {
  std::string text;
  for (const std::string &a : argv) text += (text.empty() ? "" : " ") + a;
  return text;
}

// Measures one capture and prints its table. 0 when its goals are met,
// 1 when one is missed, 3 on a failed command.
int measure_capture(const Settings &s, const Mix &mix, unsigned long long frames) {
  const std::string &bin = s.bin_dir;
  const std::string capture = g_scratch + "/capture.pcap", err = g_scratch + "/stderr",
                    delays = g_scratch + "/delays.csv", picture = g_scratch + "/picture.png";
  std::vector<std::string> gen = {bin + "/evgen", "-w", capture, "-n", std::to_string(frames)};
  gen.insert(gen.end(), mix.evgen_options.begin(), mix.evgen_options.end());
  std::fprintf(stderr, "bench: %s, %s frames: writing the capture\n", mix.name,
               grouped(frames).c_str());
  const Run made = run_command(gen, "/dev/null", err);
  if (made.status != 0) return report_failure(joined(gen), made, err);
  unsigned long long wrote = 0, event_frames = 0, events = 0;
  std::sscanf(read_text(err).c_str(), "evgen: wrote %llu frames (%llu event frames, %llu events)",
              &wrote, &event_frames, &events);
  struct stat st = {};
  stat(capture.c_str(), &st);
  warm_page_cache(capture);

  const std::string slices = bin + "/quemon-slices";
  const std::vector<std::string> summaries = {slices,          "--summary-text", "/dev/null",
                                              "--summary-csv", "/dev/null",      capture};
  auto pinned = [](const char *cpus, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"taskset", "-c", cpus});
    return argv;
  };
  std::vector<Command> commands = {
      {"(a) `taskset -c 0 quemon -o`",
       pinned("0", {bin + "/quemon", "-o", capture}),
       "/dev/null",
       {},
       0},
      {"(b) `quemon-slices --summary-text --summary-csv`, all cores",
       summaries,
       "/dev/null",
       {},
       0},
      {"(c) the same, `taskset -c 0,1`", pinned("0,1", summaries), "/dev/null", {}, 0},
      {"(d) the same, `taskset -c 0`", pinned("0", summaries), "/dev/null", {}, 0},
      {"(e) `quemon-slices --delays FILE`, all cores",
       {slices, "--delays", delays, capture},
       "/dev/null",
       {},
       0},
  };
  if (s.picture)
    commands.push_back({"(f) `quemon-plot -o FILE.png`",
                        {bin + "/quemon-plot", capture, "-o", picture},
                        "/dev/null",
                        {},
                        0});

  // Per round, the ratio of (b), (c), (d) to (a) of that same round.
  std::vector<std::vector<double>> ratios(4);
  unsigned long long delay_rows = 0;
  for (int round = 0; round < s.rounds; ++round) {
    std::fprintf(stderr, "bench: %s, %s frames: round %d of %d\n", mix.name,
                 grouped(frames).c_str(), round + 1, s.rounds);
    for (Command &c : commands) {
      const Run r = run_command(c.argv, c.out, err);
      if (r.status != 0) return report_failure(joined(c.argv), r, err);
      c.seconds.push_back(r.seconds);
      c.peak_kib = std::max(c.peak_kib, r.max_rss_kib);
      // What a command wrote goes to the disk before the next is timed,
      // so that the write-back of a delay file of gigabytes cannot run
      // beside the next command and take cores from it.
      sync();
    }
    const double reference = commands[0].seconds.back();
    for (int k = 1; k <= 3; ++k)
      ratios[size_t(k)].push_back(commands[size_t(k)].seconds.back() / reference);
    // The rows of this round's file: every round writes the same table.
    const unsigned long long lines = count_lines(delays);
    delay_rows = lines > 0 ? lines - 1 : 0;
  }

  std::printf("\n#### %s, %s frames\n\n", mix.label, grouped(frames).c_str());
  std::printf("%s event frames, %s events, %s MB; evgen took %s s (peak %s MiB)\n\n",
              grouped(event_frames).c_str(), grouped(events).c_str(),
              fixed(double(st.st_size) / 1e6, 1).c_str(), fixed(made.seconds, 2).c_str(),
              fixed(double(made.max_rss_kib) / 1024, 1).c_str());
  std::printf(
      "| command | min s | median s | / (a), min/min | / (a), median of rounds | peak MiB | goal "
      "|\n");
  std::printf("|---|---:|---:|---:|---:|---:|---|\n");
  const double ref_min = min_of(commands[0].seconds);
  bool met = true;
  std::vector<std::string> heavy;
  for (size_t k = 0; k < commands.size(); ++k) {
    const Command &c = commands[k];
    const double peak_mib = double(c.peak_kib) / 1024;
    if (peak_mib >= kPeakGoalMib) heavy.push_back(c.name.substr(0, 3));
    std::string min_ratio = "", round_ratio = "", goal = "";
    if (k >= 1 && k <= 3) {
      const double median_ratio = median_of(ratios[k]);
      min_ratio = fixed(min_of(c.seconds) / ref_min, 2);
      round_ratio = fixed(median_ratio, 2);
      if (k == 1 || k == 2) {
        const double bound = k == 1 ? kSummaryGoalAllCores : kSummaryGoalTwoCores;
        const bool ok = median_ratio <= bound;
        met = met && ok;
        goal = "at most " + fixed(bound, 1) + "x: " + (ok ? "met" : "MISSED");
      }
    } else if (k == 0) {
      goal = "the reference";
    } else if (k == 4) {
      goal = delay_rows == 0
                 ? std::string("0 rows: no packet both stored and sent")
                 : grouped(delay_rows) + " rows; " +
                       per_second(double(delay_rows), min_of(c.seconds)) + " (min), " +
                       per_second(double(delay_rows), median_of(c.seconds)) + " (median)";
    }
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", c.name.c_str(),
                fixed(min_of(c.seconds), 3).c_str(), fixed(median_of(c.seconds), 3).c_str(),
                min_ratio.c_str(), round_ratio.c_str(), fixed(peak_mib, 1).c_str(), goal.c_str());
  }
  std::string over;
  for (const std::string &h : heavy) over += (over.empty() ? "" : ", ") + h;
  std::printf("\nEvery peak under %s MiB: %s%s\n", fixed(kPeakGoalMib, 0).c_str(),
              heavy.empty() ? "met" : "MISSED, ", over.c_str());
  std::fflush(stdout);
  met = met && heavy.empty();

  std::error_code ignored;
  for (const std::string &f : {capture, delays, picture, g_scratch + "/picture-delays.png"})
    std::filesystem::remove(f, ignored);
  return met ? 0 : 1;
}

int run_benchmark(const Settings &s) {
  for (const char *program : {"evgen", "quemon", "quemon-slices", "quemon-plot"}) {
    const std::string path = s.bin_dir + "/" + program;
    if (!s.picture && std::string(program) == "quemon-plot") continue;
    if (access(path.c_str(), X_OK) != 0) {
      std::fprintf(stderr, "quemon_slices_summary_bench: %s: %s\n", path.c_str(),
                   std::strerror(errno));
      return 3;
    }
  }
  std::string pattern = s.tmp_dir + "/quemon-slices-summary-bench.XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    std::fprintf(stderr, "quemon_slices_summary_bench: %s: %s\n", pattern.c_str(),
                 std::strerror(errno));
    return 3;
  }
  g_scratch = pattern;

  // Whether this quemon-slices analyses a capture on several threads: the
  // figures mean something else before and after.
  const Run help = run_command({s.bin_dir + "/quemon-slices", "--help"}, g_scratch + "/help",
                               g_scratch + "/stderr");
  const bool has_jobs =
      help.status == 0 && read_text(g_scratch + "/help").find("--jobs") != std::string::npos;

  std::printf("### quemon-slices' summary against quemon\n\n");
  std::printf("Machine: %ld CPUs online, %d this process may use; %s\n",
              sysconf(_SC_NPROCESSORS_ONLN), usable_cpus(), testkit::cpu_model().c_str());
  std::printf("Load average at start: %s\n", load_average().c_str());
  std::printf("quemon-slices: %s\n",
              has_jobs ? "takes -j/--jobs; run without it (its default: every CPU it may use)"
                       : "has no -j/--jobs (one thread)");
  std::printf("Rounds: %d, each running every command once, in turn\n", s.rounds);
  if (s.backlog_frames > 0)
    std::printf("The backlog mix at most %s frames (--backlog-frames)\n",
                grouped(s.backlog_frames).c_str());
  else
    std::printf("The backlog mix at the same sizes as the others\n");
  std::fflush(stdout);

  int worst = 0;
  for (unsigned long long frames : s.frames) {
    for (const Mix *mix : s.mixes) {
      unsigned long long n = frames;
      if (std::string(mix->name) == "backlog" && s.backlog_frames > 0)
        n = std::min(n, s.backlog_frames);
      const int rc = measure_capture(s, *mix, n);
      if (rc == 3) return 3;
      worst = std::max(worst, rc);
    }
  }
  std::printf("\nLoad average at end: %s\n", load_average().c_str());
  std::printf("Goals: %s\n", worst == 0 ? "every one met" : "at least one MISSED");
  return worst;
}

}  // namespace

int main(int argc, char **argv) {
  Settings s;
  if (const int rc = parse_settings(argc, argv, s); rc != 0) return rc;
  catch_stop_signals();
  const int rc = run_benchmark(s);
  remove_scratch();
  if (g_stop_signal != 0) {
    // Die of the signal that stopped us, as a shell expects.
    signal(g_stop_signal, SIG_DFL);
    raise(g_stop_signal);
  }
  return rc;
}
