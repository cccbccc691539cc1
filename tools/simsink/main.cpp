// simsink: a stand-in for the packet-level simulator. It takes the
// sender's start message, descriptors and marks on a netlink socket,
// answers every mark, rebuilds each descriptor's transmit time and writes
// the packets into a pcap file stamped with those times. The work itself
// is in sink_run; here are its options, its signals and its loop.
//
// SIGINT or SIGTERM end it within a second.
#include <errno.h>
#include <getopt.h>
#include <linux/netlink.h>
#include <pcap/pcap.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/cli/numbers.hpp"
#include "lib/cli/option_refusal.hpp"
#include "lib/cli/refused_option.hpp"
#include "lib/cli/version.hpp"
#include "lib/outfile/out_file.hpp"
#include "tools/simsink/sink_run.hpp"
#include "wireform/wireform.hpp"

namespace {

constexpr uint64_t kDrainAfterStopNs = 300000000;  // what is queued at a signal, read for this long

const char kUsage[] =
    "Usage: simsink [OPTION]...\n"
    "Stand in for a packet-level simulator: take the descriptors that simfeed-run\n"
    "sends over netlink, answer its marks, and write the packets they describe\n"
    "into a pcap file, stamped with their simulated transmit times.\n"
    "\n"
    "  -w, --write FILE       write the packets to FILE (pcap, ns time stamps)\n"
    "  -p, --port ID          netlink port id to listen on; 0 lets the kernel\n"
    "                         choose (default 1397312768, simfeed-run's peer)\n"
    "  -P, --protocol N       netlink protocol (default 2, NETLINK_USERSOCK)\n"
    "  -n, --count N          end after N descriptors\n"
    "  -I, --idle MS          end when nothing has arrived for MS milliseconds\n"
    "      --delay US         answer each mark US microseconds after it came\n"
    "  -x, --extra LIST       put more messages ahead of each reply, in order;\n"
    "                         LIST is a comma-separated list of other (a reply\n"
    "                         for another id), error (type 2), done (type 3);\n"
    "                         at most 64\n"
    "      --snaplen N        bytes of each packet kept in the file (default 65535)\n"
    "      --trust-uid UID    also take datagrams of user UID (repeatable; your\n"
    "                         own user's are always taken)\n"
    "  -v, --verbose          print one line per descriptor\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "It also ends on SIGINT or SIGTERM, closing the file properly, and prints a\n"
    "summary: descriptors, marks answered, first and last transmit time, and a\n"
    "line per sender. Datagrams of other users are refused and counted.\n";

enum LongOnly { kDelay = 256, kSnaplen, kTrustUid, kVersion };

volatile sig_atomic_t stop_requested = 0;
void on_stop_signal(int) {
  stop_requested = 1;
}

[[noreturn]] void bad_usage(const std::string &msg) {
  usage_fault("simsink", msg);
}

uint64_t uint_option(const char *name, const char *text, uint64_t max) {
  return count_option(name, text, max, bad_usage);
}

std::vector<ReplyExtra> parse_extras(const std::string &list) {
  std::vector<ReplyExtra> out;
  size_t at = 0;
  for (;;) {
    size_t comma = list.find(',', at);
    std::string item = list.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    if (item == "other")
      out.push_back(ReplyExtra::kOtherId);
    else if (item == "error")
      out.push_back(ReplyExtra::kError);
    else if (item == "done")
      out.push_back(ReplyExtra::kDone);
    else
      bad_usage("bad extra message '" + item + "' (other, error or done)");
    if (out.size() > kSinkMaxExtras)
      bad_usage("too many extra messages (at most " + std::to_string(kSinkMaxExtras) + ")");
    if (comma == std::string::npos) return out;
    at = comma + 1;
  }
}

// Whether SIGINT or SIGTERM waits, blocked, to be taken.
bool stop_signal_pending(const sigset_t &stops) {
  sigset_t pending;
  if (sigpending(&pending) != 0) return false;
  return (sigismember(&stops, SIGINT) && sigismember(&pending, SIGINT)) ||
         (sigismember(&stops, SIGTERM) && sigismember(&pending, SIGTERM));
}

}  // namespace

int main(int argc, char **argv) {
  Sink s;
  const char *out_file = nullptr;
  int protocol = NETLINK_USERSOCK;
  uint32_t port = kSinkDefaultPort;
  uint64_t idle_ms = 0;
  static const option kLongOptions[] = {{"write", required_argument, nullptr, 'w'},
                                        {"port", required_argument, nullptr, 'p'},
                                        {"protocol", required_argument, nullptr, 'P'},
                                        {"count", required_argument, nullptr, 'n'},
                                        {"idle", required_argument, nullptr, 'I'},
                                        {"delay", required_argument, nullptr, kDelay},
                                        {"extra", required_argument, nullptr, 'x'},
                                        {"snaplen", required_argument, nullptr, kSnaplen},
                                        {"trust-uid", required_argument, nullptr, kTrustUid},
                                        {"verbose", no_argument, nullptr, 'v'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, kVersion},
                                        {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  for (int at = optind;
       (c = getopt_long(argc, argv, ":w:p:P:n:I:x:vh", kLongOptions, nullptr)) != -1; at = optind) {
    switch (c) {
      case 'w':
        out_file = optarg;
        break;
      case 'p':
        port = uint32_t(uint_option("port id", optarg, UINT32_MAX));
        break;
      case 'P':
        protocol = int(uint_option("protocol", optarg, 31));
        break;
      case 'n':
        s.count = uint_option("count", optarg, UINT64_MAX);
        break;
      case 'I':
        idle_ms = uint_option("idle time", optarg, 86400000);
        break;
      case kDelay:
        s.delay_ns = uint_option("delay", optarg, 3600000000ull) * 1000;
        break;
      case 'x':
        s.extras = parse_extras(optarg);
        break;
      case kSnaplen:
        s.snaplen = uint32_t(uint_option("snaplen", optarg, kSinkMaxFrame));
        break;
      case kTrustUid:
        if (s.trusted.size() == 64) bad_usage("too many --trust-uid users (at most 64)");
        s.trusted.push_back(uint32_t(uint_option("user id", optarg, UINT32_MAX - 1)));
        break;
      case 'v':
        s.verbose = true;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case kVersion:
        print_version("simsink");
        return 0;
      default:  // '?' or ':'
        refuse_option("simsink", c, option_being_read(argv, argc, at), kLongOptions);
    }
  }
  if (optind < argc) bad_usage(std::string("unexpected argument '") + argv[optind] + "'");
  if (s.snaplen < kWireformHeaderBytes) bad_usage("snaplen below the 42 header bytes");

  // The stop signals are blocked but inside ppoll, so one that comes while
  // a batch is handled is taken at the next wait and never lost before it.
  // A ppoll that finds data ready leaves them pending, so under a steady
  // stream the loop asks for them too.
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  sigset_t stops, during_wait;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigprocmask(SIG_BLOCK, &stops, &during_wait);
  sigdelset(&during_wait, SIGINT);
  sigdelset(&during_wait, SIGTERM);

  Batch batch;
  if (batch.room == nullptr) {
    fprintf(stderr, "simsink: no memory for the receive buffers\n");
    return 1;
  }
  std::string why;
  if (sink_open_socket(s, protocol, port, &why) != 0) {
    fprintf(stderr, "simsink: %s\n", why.c_str());
    return 1;
  }
  if (out_file != nullptr) {
    // The capture is a new file beside the name, which it replaces when the
    // run ends in order (a signal, -n, -I); a crash or SIGKILL, or a SIGHUP,
    // leaves the previous file as it was.
    std::string error;
    if (out_file_open(&s.file, out_file, &error) != 0) {
      fprintf(stderr, "simsink: cannot write %s\n", error.c_str());
      return 1;
    }
    out_file_clean_on_signal(SIGHUP);
    const int fd = dup(s.file.fd);
    FILE *stream = fd < 0 ? nullptr : fdopen(fd, "wb");
    s.dead = pcap_open_dead_with_tstamp_precision(DLT_EN10MB, int(s.snaplen),
                                                  PCAP_TSTAMP_PRECISION_NANO);
    s.dumper = s.dead && stream ? pcap_dump_fopen(s.dead, stream) : nullptr;
    if (s.dumper == nullptr) {
      fprintf(stderr, "simsink: cannot write %s: %s\n", out_file,
              s.dead && stream ? pcap_geterr(s.dead) : strerror(errno));
      if (stream != nullptr)
        fclose(stream);
      else if (fd >= 0)
        close(fd);
      out_file_abandon(&s.file);
      return 1;
    }
  }
  printf("listening on port id %u\n", s.self);
  fflush(stdout);

  uint64_t last_arrival = monotonic_ns();
  int status = 0;

  while (!stop_requested && !s.count_reached()) {
    if (stop_signal_pending(stops)) break;
    send_due_replies(s, false);
    const uint64_t now = monotonic_ns();
    uint64_t wait_ns = UINT64_MAX;
    if (!s.pending.empty()) {
      const uint64_t due = s.pending.front().due_ns;
      wait_ns = due <= now ? 0 : due - now;
    }
    if (idle_ms > 0) {
      const uint64_t end = last_arrival + idle_ms * 1000000;
      if (end <= now) break;
      if (end - now < wait_ns) wait_ns = end - now;
    }
    const timespec timeout = {time_t(wait_ns / 1000000000u), long(wait_ns % 1000000000u)};
    pollfd p{s.fd, POLLIN, 0};
    int r = ppoll(&p, 1, wait_ns == UINT64_MAX ? nullptr : &timeout, &during_wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      fprintf(stderr, "simsink: waiting for netlink datagrams: %s\n", strerror(errno));
      status = 1;
      break;
    }
    if (r == 0) continue;
    int taken;
    int n = take_batch(s, batch, &taken);
    if (n < 0) {
      status = 1;
      break;
    }
    if (n > 0) last_arrival = monotonic_ns();  // only trusted senders keep us awake
  }
  // Stopped by a signal: what the sender has sent already sits in our
  // queue, so it still goes into the file -- for 0.3 s at most, since a
  // sender that goes on sending must not keep us.
  if (stop_signal_pending(stops)) stop_requested = 1;
  if (stop_requested && status == 0) {
    const uint64_t give_up = monotonic_ns() + kDrainAfterStopNs;
    int taken = 0;
    while (!s.count_reached() && monotonic_ns() < give_up && take_batch(s, batch, &taken) >= 0 &&
           taken > 0) {
    }
  }
  send_due_replies(s, true);

  if (s.dumper != nullptr) {
    // What was taken is kept: the capture is complete and takes its name
    // after any orderly end, also one that a failing socket forced.
    const bool flushed = pcap_dump_flush(s.dumper) == 0;
    pcap_dump_close(s.dumper);
    pcap_close(s.dead);
    std::string error;
    if (!flushed) {
      fprintf(stderr, "simsink: cannot write %s: %s\n", out_file, strerror(errno));
      out_file_abandon(&s.file);
      status = 1;
    } else if (out_file_commit(&s.file, &error) != 0) {
      fprintf(stderr, "simsink: cannot write %s\n", error.c_str());
      status = 1;
    }
  }
  close(s.fd);
  fputs(sink_summary(s).c_str(), stdout);
  return status;
}
