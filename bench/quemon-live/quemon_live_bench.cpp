// The live benchmark of quemon: on a veth pair in a private network
// namespace, full event frames that evgen wrote go out at the board's line
// rate (1 GbE: 81,274 frames of 1514 bytes a second) while quemon captures
// on the other end with its output into a file, into `| cat > /dev/null`
// and into `| wc -l`. The frames are sent from memory by a paced loop here:
// evgen's own sender sleeps before every frame, and on a virtual machine
// those sleeps alone cost more than the 12.3 us a frame may take. Prints, per output and run, what
// quemon's statistics say it captured and dropped, the lines that came out where they can be
// counted, and quemon's peak memory. The goal: no drop, and every line out.
//
// Needs root (the namespace and the packet sockets). Exit status 0 when
// every run of every output had no drop and every counted line arrived.
//
// Usage: quemon_live_bench [--frames N] [--rate R] [--runs K] [--cpus LIST]
//                          [--file-dir DIR] [--bin DIR]
//   --cpus LIST     runs quemon and its reader under `taskset -c LIST`.
//   --file-dir DIR  where the file output goes (default /dev/shm: this
//                   machine's disk takes 0.8 GB/s, less than the lines).
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/testkit.hpp"

namespace {

using namespace testkit;

struct Settings {
  unsigned long long frames = 406370;  // five seconds at the line rate
  double rate = 81274;
  int runs = 3;
  std::string cpus;
  std::string bin_dir;
  std::string file_dir = "/dev/shm";  // tmpfs: a disk may not take 1 GB/s
};

struct Output {
  const char *name;
  const char *shell;  // what follows quemon on the command line; OUT is a file
  bool counts_lines;  // OUT ends up holding the lines, or their count
  bool holds_count;   // OUT holds `wc -l`'s count rather than the lines
};

const Output kOutputs[] = {
    {"a file", "> OUT", true, false},
    {"`\\| cat > /dev/null`", "| cat > /dev/null", false, false},
    {"`\\| wc -l`", "| wc -l > OUT", true, true},
};

std::string replace_all(std::string text, const std::string &what, const std::string &with) {
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += with.size()) {
    text.replace(at, what.size(), with);
  }
  return text;
}

unsigned long long count_newlines(const std::string &path) {
  FILE *f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return 0;
  static char chunk[1 << 20];
  unsigned long long n = 0;
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
    for (size_t i = 0; i < got; ++i) n += chunk[i] == '\n';
  }
  std::fclose(f);
  return n;
}

// The frames of a capture file, mapped into memory.
struct Capture {
  std::vector<std::pair<const uint8_t *, uint32_t>> frames;
  void *map = nullptr;
  size_t size = 0;
  ~Capture() {
    if (map != nullptr) munmap(map, size);
  }
};

// Reads the classic pcap format that evgen writes (host byte order).
bool load_capture(const std::string &path, Capture &c) {
  const int fd = open(path.c_str(), O_RDONLY);
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return false;
  c.size = static_cast<size_t>(st.st_size);
  c.map = mmap(nullptr, c.size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  close(fd);
  if (c.map == MAP_FAILED) {
    c.map = nullptr;
    return false;
  }
  const uint8_t *p = static_cast<const uint8_t *>(c.map);
  uint32_t magic;
  std::memcpy(&magic, p, 4);
  if (c.size < 24 || (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d)) return false;
  for (size_t at = 24; at + 16 <= c.size;) {
    uint32_t caplen;
    std::memcpy(&caplen, p + at + 8, 4);
    if (at + 16 + caplen > c.size) break;
    c.frames.push_back({p + at + 16, caplen});
    at += 16 + caplen;
  }
  return !c.frames.empty();
}

uint64_t now_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
}

// Sends every frame on interface inside the namespace at rate frames a
// second. It sleeps only when more than a millisecond ahead of the
// schedule, so the sleeps are few; between them frames go out back to
// back. Returns the seconds it took, or -1.
double send_paced(const NetNamespace &ns, const std::string &interface, const Capture &c,
                  double rate) {
  EnteredNamespace inside(ns);
  if (!inside.ok()) return -1;
  const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  struct sockaddr_ll to = {};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex(interface.c_str()));
  if (to.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  const double interval_ns = 1e9 / rate;
  const uint64_t start = now_ns();
  for (size_t i = 0; i < c.frames.size(); ++i) {
    const uint64_t at = start + uint64_t(double(i) * interval_ns);
    const uint64_t now = now_ns();
    if (at > now + 1000000) {
      const struct timespec until = {time_t(at / 1000000000), long(at % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
    }
    while (send(fd, c.frames[i].first, c.frames[i].second, 0) < 0) {
      if (errno != ENOBUFS && errno != EINTR) {
        close(fd);
        return -1;
      }
    }
  }
  close(fd);
  return double(now_ns() - start) / 1e9;
}

struct Figures {
  bool ok = false;
  unsigned long long captured = 0, dropped = 0, not_decoded = 0;
  unsigned long long sent_frames = 0, events = 0;
  double send_seconds = 0;
  long long lines = -1;  // report lines out; -1 when they cannot be counted
  long rss_kib = 0;
  std::string trouble;
};

// The peak resident memory (VmHWM) of the running process of that
// program, in KiB; 0 when none runs.
long peak_kib(const std::string &program) {
  char real[4096];
  if (realpath(program.c_str(), real) == nullptr) return 0;
  long peak = 0;
  std::error_code ignored;
  for (const auto &entry : std::filesystem::directory_iterator("/proc", ignored)) {
    const std::string proc = entry.path().string();
    char exe[4096];
    const ssize_t n = readlink((proc + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    exe[n] = '\0';
    if (std::strcmp(exe, real) != 0) continue;
    const std::string status = read_file(proc + "/status");
    const size_t at = status.find("VmHWM:");
    if (at != std::string::npos) peak = std::max(peak, std::atol(status.c_str() + at + 6));
  }
  return peak;
}

// Whether the namespace has a packet socket open: quemon's capture.
bool capture_open(const NetNamespace &ns) {
  const RunResult r = ns.exec({"/bin/cat", "/proc/net/packet"});
  size_t lines = 0;
  for (char c : r.out) lines += c == '\n';
  return lines > 1;
}

Figures run_once(const Settings &s, const NetNamespace &ns, const Output &output,
                 const TempDir &dir, const Capture &capture, unsigned long long events) {
  Figures f;
  const unsigned seconds = static_cast<unsigned>(double(s.frames) / s.rate) + 4;
  const std::string out = output.holds_count || !output.counts_lines
                              ? dir.file("out")
                              : s.file_dir + "/quemon-live-bench.out";
  const std::string err = dir.file("err");
  std::remove(out.c_str());
  std::string command = "exec " + s.bin_dir + "/quemon -i qbl1 -r " + std::to_string(seconds) +
                        " 2> " + err + " " + replace_all(output.shell, "OUT", out);
  if (std::string(output.shell).find('|') != std::string::npos) {
    command = command.substr(5);  // a pipeline: the shell stays
  }
  std::vector<std::string> argv = {"/bin/sh", "-c", command};
  if (!s.cpus.empty()) {
    argv.insert(argv.begin(), {system_program("taskset"), "-c", s.cpus});
  }
  Process quemon(ns.inside(argv));
  if (!wait_until(
          10, [&] { return capture_open(ns); }, 0.02)) {
    f.trouble = "quemon's capture did not open";
    return f;
  }
  f.send_seconds = send_paced(ns, "qbl0", capture, s.rate);
  if (f.send_seconds < 0) {
    f.trouble = std::string("sending failed: ") + std::strerror(errno);
    return f;
  }
  f.sent_frames = capture.frames.size();
  f.events = events;
  // quemon's own peak (the rusage of the shell would also count this
  // program's memory, which its child shared until the exec).
  usleep(500000);
  f.rss_kib = peak_kib(s.bin_dir + "/quemon");
  const RunResult r = quemon.wait();
  if (out.starts_with(s.file_dir) && output.counts_lines && !output.holds_count) {
    f.lines = static_cast<long long>(count_newlines(out)) - 2;
    std::remove(out.c_str());
  }
  const std::string stats = read_file(err);
  if (r.status != 0 ||
      std::sscanf(stats.c_str(), "Pcap stats: %llu packets captured.  Dropped %llu", &f.captured,
                  &f.dropped) != 2) {
    f.trouble = "quemon ended with " + std::to_string(r.status) + ": " + stats;
    return f;
  }
  const size_t left = stats.find("Not decoded: ");
  if (left != std::string::npos) {
    f.not_decoded = std::strtoull(stats.c_str() + left + 13, nullptr, 10);
  }
  // Two confirmation lines come first: "Running for" and "Opening interface".
  if (output.counts_lines && f.lines < 0) {
    const long long all = output.holds_count ? std::atoll(read_file(out).c_str())
                                             : static_cast<long long>(count_newlines(out));
    f.lines = all - 2;
  }
  f.ok = true;
  return f;
}

bool parse(int argc, char **argv, Settings &s) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "--frames" && has_value) {
      s.frames = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--rate" && has_value) {
      s.rate = std::atof(argv[++i]);
    } else if (a == "--runs" && has_value) {
      s.runs = std::atoi(argv[++i]);
    } else if (a == "--cpus" && has_value) {
      s.cpus = argv[++i];
    } else if (a == "--file-dir" && has_value) {
      s.file_dir = argv[++i];
    } else if (a == "--bin" && has_value) {
      s.bin_dir = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: quemon_live_bench [--frames N] [--rate R] [--runs K] [--cpus LIST] "
                   "[--file-dir DIR] [--bin DIR]\n");
      return false;
    }
  }
  return s.frames > 0 && s.rate > 0 && s.runs > 0;
}

}  // namespace

int main(int argc, char **argv) {
  Settings s;
  s.bin_dir = build_dir() + "/bin";
  if (!parse(argc, argv, s)) return 2;
  if (!is_root()) {
    std::printf("quemon_live_bench: %s\n",
                needs_root("(a network namespace, packet sockets)").c_str());
    return 0;
  }
  NetNamespace ns("qbl");
  if (!ns.ok()) return 1;
  ns.run({"/bin/sh", "-c",
          "for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; "
          "done 2>/dev/null; true"});
  if (!ns.ip({"link", "add", "qbl0", "type", "veth", "peer", "name", "qbl1"}) ||
      !ns.ip({"link", "set", "qbl0", "up"}) || !ns.ip({"link", "set", "qbl1", "up"})) {
    return 1;
  }
  TempDir dir("quemon-live-bench");
  const std::string frames_file = dir.file("frames.pcap");
  const RunResult made = run_program(
      {s.bin_dir + "/evgen", "-w", frames_file, "-n", std::to_string(s.frames), "--seed", "5"});
  unsigned long long frames = 0, event_frames = 0, events = 0;
  if (made.status != 0 ||
      std::sscanf(made.err.c_str(), "evgen: wrote %llu frames (%llu event frames, %llu events)",
                  &frames, &event_frames, &events) != 3) {
    std::fprintf(stderr, "quemon_live_bench: evgen failed: %s", made.err.c_str());
    return 1;
  }
  Capture capture;
  if (!load_capture(frames_file, capture)) {
    std::fprintf(stderr, "quemon_live_bench: cannot read %s\n", frames_file.c_str());
    return 1;
  }

  std::printf("%llu frames of 1514 bytes at %.0f frames/s%s%s\n\n", s.frames, s.rate,
              s.cpus.empty() ? "" : ", quemon and its reader on CPUs ", s.cpus.c_str());
  std::printf(
      "| output | run | sent | frames/s | captured | dropped | not decoded | "
      "lines out / events | peak RSS (MiB) |\n|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  bool all_good = true;
  for (const Output &output : kOutputs) {
    for (int run = 1; run <= s.runs; ++run) {
      const Figures f = run_once(s, ns, output, dir, capture, events);
      if (!f.ok) {
        std::printf("| %s | %d | failed: %s |\n", output.name, run, f.trouble.c_str());
        all_good = false;
        continue;
      }
      std::string lines = "(not counted)";
      if (f.lines >= 0) {
        lines = std::to_string(f.lines) + " / " + std::to_string(f.events);
      }
      std::printf("| %s | %d | %llu | %.0f | %llu | %llu | %llu | %s | %.1f |\n", output.name, run,
                  f.sent_frames, double(f.sent_frames) / f.send_seconds, f.captured, f.dropped,
                  f.not_decoded, lines.c_str(), double(f.rss_kib) / 1024);
      std::fflush(stdout);
      // Frames lost on the pair before the capture took them are not
      // quemon's; the lines are compared only when every frame arrived.
      all_good = all_good && f.dropped == 0 && f.not_decoded == 0 &&
                 (f.lines < 0 || f.captured != f.sent_frames ||
                  static_cast<unsigned long long>(f.lines) == f.events);
    }
  }
  std::printf("\n%s\n", all_good ? "every run: no drop, every counted line out"
                                 : "some run dropped frames or lost lines");
  return all_good ? 0 : 1;
}
