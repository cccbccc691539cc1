// The live benchmark of quemon-top: on a veth pair in a private network
// namespace, full event frames from evgen go out at the board's line rate
// (81,274 frames of 1514 bytes a second) and at three times that, while
// either `quemon -i IFACE | quemon-top` or `tcpdump -i IFACE -U -w - |
// quemon-top` takes them, on every core or under `taskset -c 0,1`. Prints
// a table: frames sent and the rate reached, what the capturing program
// says it dropped, the events quemon-top counted against those sent, the
// intervals in which it was behind its input, and its CPU use (user and
// system time, from GNU time, over the seconds of sending). Each case runs
// first with `cat > /dev/null` in quemon-top's place: what the producer
// drops on its own.
//
// Needs root (the namespace, packet sockets). Exit status 0 when every run
// ran; the figures are for reading, not a verdict.
//
// Usage: quemon_top_bench [--seconds S] [--runs K] [--bin DIR] [--input lines|capture]
//                         [--rate 1|3]
// (--input and --rate keep only those cases.)
#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/testkit.hpp"

namespace {

using namespace testkit;

constexpr double kLineRate = 81274;

struct Frames {
  std::vector<std::string> frames;
  unsigned long long events = 0;
};

// An evgen capture of `count` full frames, read back into memory.
bool make_frames(const std::string &bin, const TempDir &dir, unsigned long long count,
                 Frames *out) {
  const std::string file = dir.file("frames-" + std::to_string(count) + ".pcap");
  const RunResult made =
      run_program({bin + "/evgen", "-w", file, "-n", std::to_string(count), "--seed", "5"});
  unsigned long long frames = 0, event_frames = 0;
  if (made.status != 0 ||
      std::sscanf(made.err.c_str(), "evgen: wrote %llu frames (%llu event frames, %llu events)",
                  &frames, &event_frames, &out->events) != 3) {
    std::fprintf(stderr, "quemon_top_bench: evgen failed: %s", made.err.c_str());
    return false;
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(file.c_str(), errbuf);
  if (p == nullptr) return false;
  pcap_pkthdr *h;
  const u_char *bytes;
  while (pcap_next_ex(p, &h, &bytes) == 1) {
    out->frames.emplace_back(reinterpret_cast<const char *>(bytes), h->caplen);
  }
  pcap_close(p);
  std::remove(file.c_str());
  return out->frames.size() == count;
}

uint64_t now_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000 + uint64_t(ts.tv_nsec);
}

// Sends the frames at `rate` a second, 32 at a time with sendmmsg, and
// sleeps only when more than a millisecond ahead. The seconds it took, or -1.
double send_paced(const NetNamespace &ns, const std::string &iface, const Frames &f, double rate) {
  EnteredNamespace inside(ns);
  if (!inside.ok()) return -1;
  const int fd = socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
  if (fd < 0) return -1;
  sockaddr_ll to = {};
  to.sll_family = AF_PACKET;
  to.sll_ifindex = static_cast<int>(if_nametoindex(iface.c_str()));
  if (to.sll_ifindex == 0 || bind(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    close(fd);
    return -1;
  }
  constexpr size_t kBatch = 32;
  const double interval_ns = 1e9 / rate;
  const uint64_t start = now_ns();
  for (size_t i = 0; i < f.frames.size();) {
    const uint64_t due = start + uint64_t(double(i) * interval_ns);
    if (due > now_ns() + 1000000) {
      const timespec until = {time_t(due / 1000000000), long(due % 1000000000)};
      while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
      }
    }
    // Only the frames already due go out in this batch.
    size_t n = 0;
    const uint64_t now = now_ns();
    mmsghdr msgs[kBatch] = {};
    iovec iov[kBatch];
    while (n < kBatch && i + n < f.frames.size() &&
           start + uint64_t(double(i + n) * interval_ns) <= now + 1000000) {
      iov[n] = {const_cast<char *>(f.frames[i + n].data()), f.frames[i + n].size()};
      msgs[n].msg_hdr.msg_iov = &iov[n];
      msgs[n].msg_hdr.msg_iovlen = 1;
      ++n;
    }
    if (n == 0) continue;  // woken a little early
    const int sent = sendmmsg(fd, msgs, static_cast<unsigned>(n), 0);
    if (sent < 0) {
      if (errno == ENOBUFS || errno == EINTR) continue;
      close(fd);
      return -1;
    }
    i += static_cast<size_t>(sent);
  }
  close(fd);
  return double(now_ns() - start) / 1e9;
}

bool capture_open(const NetNamespace &ns) {
  const RunResult r = ns.exec({"/bin/cat", "/proc/net/packet"});
  size_t lines = 0;
  for (char c : r.out) lines += c == '\n';
  return lines > 1;
}

struct Row {
  std::string input, cpus;
  double multiple = 1;
  bool ok = false;
  std::string trouble;
  size_t sent = 0;
  double rate = 0;
  unsigned long long dropped = 0, events_expected = 0, events_counted = 0;
  unsigned long long behind = 0, intervals = 0, refused = 0;
  double cpu = 0;  // the reader's user + system time over the seconds of sending
};

// One run; `lines` picks quemon's lines, else tcpdump's capture stream.
Row run_once(const std::string &bin, const NetNamespace &ns, const TempDir &dir, const Frames &f,
             double multiple, bool lines, const std::string &cpus, double seconds, bool floor) {
  Row row;
  row.input =
      std::string(lines ? "quemon lines" : "tcpdump -U -w -") + (floor ? " into cat (floor)" : "");
  row.cpus = cpus.empty() ? "15 cores" : "taskset -c " + cpus;
  row.multiple = multiple;
  const std::string err = dir.file("err"), times = dir.file("time"), out = dir.file("out");
  const unsigned limit = static_cast<unsigned>(seconds) + 4;
  const std::string top =
      floor ? "/usr/bin/time -f '%U %S %e' -o " + times + " cat > /dev/null"
            : "/usr/bin/time -f '%U %S %e' -o " + times + " " + bin + "/quemon-top > " + out;
  const std::string producer = lines ? bin + "/quemon -i qtb1 -r " + std::to_string(limit)
                                     : system_program("timeout") + " -s INT " +
                                           std::to_string(limit) + " " + system_program("tcpdump") +
                                           " -i qtb1 -U -w - -B 32768";
  std::vector<std::string> argv = {"/bin/sh", "-c", producer + " 2> " + err + " | " + top};
  if (!cpus.empty()) argv.insert(argv.begin(), {system_program("taskset"), "-c", cpus});
  Process p(ns.inside(argv));
  if (!wait_until(
          10, [&] { return capture_open(ns); }, 0.02)) {
    row.trouble = "the capture did not open";
    return row;
  }
  usleep(200000);
  const double took = send_paced(ns, "qtb0", f, kLineRate * multiple);
  if (took < 0) {
    row.trouble = std::string("sending failed: ") + std::strerror(errno);
    return row;
  }
  row.sent = f.frames.size();
  row.rate = double(row.sent) / took;
  row.events_expected = f.events;
  const RunResult r = p.wait();
  const std::string stats = read_file(err), report = read_file(out), t = read_file(times);
  unsigned long long captured = 0;
  if (lines) {
    std::sscanf(stats.c_str(), "Pcap stats: %llu packets captured.  Dropped %llu", &captured,
                &row.dropped);
  } else {
    const size_t at = stats.find("packets dropped by kernel");
    const size_t start = stats.rfind('\n', at);
    if (at != std::string::npos) {
      row.dropped =
          std::strtoull(stats.c_str() + (start == std::string::npos ? 0 : start + 1), nullptr, 10);
    }
  }
  const size_t input = report.find("Input: ");
  double user = 0, sys = 0, wall = 0;
  if (r.status != 0 || (input == std::string::npos && !floor) ||
      std::sscanf(t.c_str(), "%lf %lf %lf", &user, &sys, &wall) != 3) {
    row.trouble = "status " + std::to_string(r.status) + ": " + stats.substr(0, 200);
    return row;
  }
  row.cpu = took > 0 ? (user + sys) / took : 0;
  row.ok = true;
  if (floor) return row;
  row.events_counted = std::strtoull(report.c_str() + input + 7, nullptr, 10);
  const size_t refused = report.find(" refused)", input);
  if (refused != std::string::npos) {
    const size_t open = report.rfind('(', refused);
    row.refused = std::strtoull(report.c_str() + open + 1, nullptr, 10);
  }
  const size_t behind = report.find("behind in ", input);
  if (behind != std::string::npos) {
    std::sscanf(report.c_str() + behind, "behind in %llu of %llu", &row.behind, &row.intervals);
  }
  return row;
}

}  // namespace

int main(int argc, char **argv) {
  double seconds = 3;
  int runs = 1;
  std::string bin = build_dir() + "/bin";
  std::string only_input, only_rate;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seconds" && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (a == "--bin" && i + 1 < argc) {
      bin = argv[++i];
    } else if (a == "--input" && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "lines") == 0 ||
                std::strcmp(argv[i + 1], "capture") == 0)) {
      only_input = argv[++i];
    } else if (a == "--rate" && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "1") == 0 || std::strcmp(argv[i + 1], "3") == 0)) {
      only_rate = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: quemon_top_bench [--seconds S] [--runs K] [--bin DIR] "
                   "[--input lines|capture] [--rate 1|3]\n");
      return 2;
    }
  }
  if (!is_root()) {
    std::printf("quemon_top_bench: %s\n",
                needs_root("(a network namespace, packet sockets)").c_str());
    return 0;
  }
  NetNamespace ns("qtb");
  if (!ns.ok()) return 1;
  ns.run({"/bin/sh", "-c",
          "for f in all default; do echo 1 > /proc/sys/net/ipv6/conf/$f/disable_ipv6; "
          "done 2>/dev/null; true"});
  if (!ns.ip({"link", "add", "qtb0", "type", "veth", "peer", "name", "qtb1"}) ||
      !ns.ip({"link", "set", "qtb0", "up"}) || !ns.ip({"link", "set", "qtb1", "up"})) {
    return 1;
  }
  TempDir dir("quemon-top-bench");
  std::printf("%.1f s of full frames at 1x and 3x the line rate (%.0f frames/s)\n\n", seconds,
              kLineRate);
  std::printf(
      "| input | CPUs | rate | sent | frames/s reached | dropped by the capture | "
      "events counted / sent | lines refused | behind (intervals) | quemon-top CPU |\n"
      "|---|---|---|---:|---:|---:|---:|---:|---:|---:|\n");
  bool all_ran = true;
  for (double multiple : {1.0, 3.0}) {
    if (!only_rate.empty() && std::atof(only_rate.c_str()) != multiple) continue;
    Frames frames;
    if (!make_frames(bin, dir, static_cast<unsigned long long>(kLineRate * multiple * seconds),
                     &frames)) {
      return 1;
    }
    for (bool lines : {true, false}) {
      if (!only_input.empty() && (only_input == "lines") != lines) continue;
      for (const std::string cpus : {"", "0,1"}) {
        for (int k = 0; k < runs + 1; ++k) {
          // First the producer into cat: what it drops without quemon-top.
          const bool floor = k == 0;
          const Row r = run_once(bin, ns, dir, frames, multiple, lines, cpus, seconds, floor);
          if (!r.ok) {
            std::printf("| %s | %s | %.0fx | failed: %s |\n", r.input.c_str(), r.cpus.c_str(),
                        multiple, r.trouble.c_str());
            all_ran = false;
            continue;
          }
          if (floor) {
            std::printf("| %s | %s | %.0fx | %zu | %.0f | %llu | - | - | - | (cat) %.0f %% |\n",
                        r.input.c_str(), r.cpus.c_str(), multiple, r.sent, r.rate, r.dropped,
                        100 * r.cpu);
          } else {
            std::printf(
                "| %s | %s | %.0fx | %zu | %.0f | %llu | %llu / %llu | %s | %llu of %llu "
                "| %.0f %% |\n",
                r.input.c_str(), r.cpus.c_str(), multiple, r.sent, r.rate, r.dropped,
                r.events_counted, r.events_expected,
                lines ? std::to_string(r.refused).c_str() : "-", r.behind, r.intervals,
                100 * r.cpu);
          }
          std::fflush(stdout);
        }
      }
    }
  }
  return all_ran ? 0 : 1;
}
