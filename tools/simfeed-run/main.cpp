// simfeed-run: runs one simulated UDP flow through the paced sender,
// over a netlink socket to a simulator (or to simsink).
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "lib/cli/option_refusal.hpp"
#include "lib/cli/refused_option.hpp"
#include "lib/cli/version.hpp"
#include "link_health.hpp"
#include "models.hpp"
#include "peer_owner.hpp"
#include "peer_wait.hpp"
#include "sim_link.hpp"
#include "simfeed/simfeed.hpp"

namespace {

// A port id above the range of process ids, where simsink listens unless
// told otherwise.
constexpr uint32_t kDefaultPeer = 0x53494D00;  // "SIM\0"
constexpr uint32_t kDefaultReplyTimeoutMs = 5000;

const char kUsage[] =
    "Usage: simfeed-run [OPTION]...\n"
    "Send the descriptors of one simulated UDP flow to a packet-level simulator\n"
    "over netlink, paced in bursts of at most 100.\n"
    "\n"
    "  -a, --src-ip ADDR      IPv4 source address (default 10.0.0.1)\n"
    "  -A, --dst-ip ADDR      IPv4 destination address (default 10.0.0.2)\n"
    "  -S, --src-port PORT    UDP source port (default 5001)\n"
    "  -D, --dst-port PORT    UDP destination port (default 5001)\n"
    "  -m, --dst-mac MAC      Ethernet destination, xx:xx:xx:xx:xx:xx\n"
    "                         (default 02:00:00:00:00:02)\n"
    "  -l, --payload-len N    UDP payload bytes, 0 to 65507 (default 1472)\n"
    "  -n, --count N          descriptors to send (default 1000)\n"
    "  -g, --gap MODEL        const:T | uniform:MIN:MAX | exp:MEAN; times in ns\n"
    "                         or with a unit: ns, us, ms, s (default const:1ms)\n"
    "  -L, --len MODEL        const:N | uniform:MIN:MAX (default const:payload-len)\n"
    "      --seed N           seed of the random models (default 1)\n"
    "  -p, --peer ID          simulator's netlink port id; 0 is the kernel\n"
    "                         (default 1397312768, simsink's)\n"
    "  -P, --protocol N       netlink protocol (default 2, NETLINK_USERSOCK)\n"
    "  -W, --wait MS          wait up to MS for the simulator's port id to be\n"
    "                         bound, else fail (default 2000; 0: do not wait)\n"
    "      --reply-timeout MS give up when the simulator neither answers a mark\n"
    "                         nor takes a message for MS (default 5000)\n"
    "      --trust-uid UID    also accept a simulator run by user UID\n"
    "                         (repeatable; your own user is always accepted)\n"
    "  -h, --help             show this help and exit\n"
    "      --version          show the version and exit\n"
    "Only a simulator whose socket belongs to you (or to a --trust-uid user) is\n"
    "fed, and only its replies count. Exit status: 0 sent, 1 refused or cut\n"
    "short, 2 bad command line.\n";

// Codes for the options without a short letter. They start at 256, above any character value, so
// none can be mistaken for a letter that getopt_long returns.
enum LongOnly { kSeed = 256, kReplyTimeout, kTrustUid, kVersion };

[[noreturn]] void bad_usage(const std::string &msg) {
  usage_fault("simfeed-run", msg);
}

// What to do when no socket holds the port id: start the sink first, or
// name the simulator that does run.
std::string no_simulator_hint(uint32_t peer) {
  const std::string sink =
      peer == kDefaultPeer ? "simsink &" : "simsink -p " + std::to_string(peer) + " &";
  return "start one first (" + sink + ") or give its port id with -p ID";
}

// Reads an unsigned option value and ends the run through bad_usage when count_option refuses it.
// Callers cast the result to narrower types, so `max` must fit the target: 65535 for a uint16_t
// port, UINT32_MAX for a uint32_t count.
uint64_t uint_option(const char *name, const char *text, uint64_t max) {
  return count_option(name, text, max, bad_usage);
}

// What the final sleep notice needs: the sender reads the clock once before
// its first burst (the first descriptor goes out one second after that
// reading, in simulated time) and once before its final sleep, which ends
// when the wall clock reaches the last descriptor's transmit time.
struct SleepNotice {
  // Affects printing only: readings and gaps are counted even when the notice is off.
  bool enabled = false;
  int readings = 0;
  unsigned long long first_reading = 0;
  unsigned long long gap_sum = 0;
};
// Global because the two functions that fill it are plain function pointers with no context
// argument.
SleepNotice notice;

// Serves as the sender's gap_fn in place of model_gap, passing each gap through unchanged while
// adding it to the total. A gap drawn from model_gap directly would be missing from the predicted
// end of the run.
unsigned long long counted_gap() {
  const unsigned long long g = model_gap();
  notice.gap_sum += g;
  return g;
}

// Called with each clock reading, in ns. The first is only stored; the second prints the notice.
// With a first reading at 100 s and gaps adding up to 5 s, the end is 100 + 1 + 5 = 106 s, so a
// second reading at 103 s reports 3.0 s left.
void on_clock_reading(unsigned long long now) {
  if (++notice.readings == 1) {
    notice.first_reading = now;
    return;
  }
  if (notice.readings != 2 || !notice.enabled) return;
  const unsigned long long end = notice.first_reading + 1000000000ull + notice.gap_sum;
  // This also guards the subtraction below: the values are unsigned, so a `now` past `end` would
  // wrap to a huge remaining time. The second is added to `now` rather than taken from `end` for
  // the same reason.
  if (end < now + 1000000000ull) return;  // under a second: not worth a line
  // Whole seconds are enough for the printed date; the fraction shows only in the remaining time.
  const time_t end_s = time_t(end / 1000000000ull);
  tm local;
  char when[32];
  localtime_r(&end_s, &local);
  strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &local);
  fprintf(stderr, "simfeed-run: the final sleep ends at %s (in %.1f s)\n", when,
          double(end - now) / 1e9);
}

// The socket that passed the owner check: the only one the run may feed.
struct CheckedPeer {
  int protocol = 0;
  uint32_t port_id = 0;
  uint64_t inode = 0;
};
CheckedPeer checked;

// Refuses a peer whose socket is not ours or a trusted user's, or that no
// socket holds. Returns false after one line on stderr; on true, the
// socket's inode is watched.
bool peer_is_trusted(int protocol, uint32_t peer) {
  const PeerOwner o = find_peer_owner(protocol, peer, link_trusts_uid);
  switch (o.verdict) {
    case PeerOwner::kTrusted:
      checked = {protocol, peer, o.inode};
      link_watch_peer(o.inode);
      return true;
    case PeerOwner::kNotBound:
      // What is sent to a port id that nobody holds goes to whoever binds
      // it next, so there is nothing to send to.
      fprintf(stderr, "simfeed-run: no simulator holds netlink port id %u; nothing sent; %s\n",
              peer, no_simulator_hint(peer).c_str());
      return false;
    case PeerOwner::kChanged:
      fprintf(stderr,
              "simfeed-run: the socket at netlink port id %u changed while its owner was checked;"
              " nothing sent\n",
              peer);
      return false;
    case PeerOwner::kUnsettled:
      fprintf(
          stderr,
          "simfeed-run: cannot tell whether a socket holds netlink port id %u: /proc/net/netlink"
          " kept changing while it was read; nothing sent\n",
          peer);
      return false;
    case PeerOwner::kUntrusted:
      fprintf(stderr,
              "simfeed-run: netlink port id %u is held by process %d of uid %u, a user not trusted"
              " (--trust-uid %u trusts it); nothing sent\n",
              peer, int(o.pid), o.uid, o.uid);
      return false;
    case PeerOwner::kUnseen:
      fprintf(stderr,
              "simfeed-run: cannot see who holds netlink port id %u: its socket belongs to another"
              " user's process, whose descriptors only root may read; nothing sent\n",
              peer);
      return false;
    case PeerOwner::kNoHolder:
      fprintf(stderr,
              "simfeed-run: no process was found holding the socket at netlink port id %u;"
              " nothing sent\n",
              peer);
      return false;
    case PeerOwner::kNoTable:
      break;
  }
  fprintf(stderr,
          "simfeed-run: cannot read /proc to see who holds netlink port id %u; nothing sent\n",
          peer);
  return false;
}

// Run by the link once the start message is out, before any descriptor:
// the socket checked may have been closed and its id taken since.
bool peer_still_ours() {
  return peer_still_trusted(checked.protocol, checked.port_id, checked.inode, link_trusts_uid);
}

// One line on what stopped the run, if anything did; true when something did.
bool report_link(uint32_t peer) {
  const LinkHealth h = link_health();
  std::string foreign;
  if (h.foreign_datagrams > 0)
    foreign = "; ignored " + std::to_string(h.foreign_datagrams) + " datagram(s) of uid " +
              std::to_string(h.foreign_uid) + ", a user not trusted";
  const char *what = nullptr;
  char line[256];
  switch (h.fault) {
    case LinkFault::kNone:
      if (!foreign.empty()) fprintf(stderr, "simfeed-run: %s\n", foreign.c_str() + 2);
      return false;
    case LinkFault::kRefused:
      if (h.sends_done == 0)
        snprintf(line, sizeof line,
                 "no simulator holds netlink port id %u: its first message was refused", peer);
      else
        snprintf(
            line, sizeof line,
            "the simulator's netlink port id %u went away: a send was refused after %llu messages",
            peer, (unsigned long long)h.sends_done);
      what = line;
      break;
    case LinkFault::kPeerGone:
      snprintf(line, sizeof line,
               "the simulator's socket at netlink port id %u went away while a reply was awaited",
               peer);
      what = line;
      break;
    case LinkFault::kNoReply:
      snprintf(line, sizeof line,
               "no reply from the simulator at netlink port id %u within %u ms (--reply-timeout)",
               peer, h.timeout_ms);
      what = line;
      break;
    case LinkFault::kStalled:
      snprintf(line, sizeof line,
               "the simulator at netlink port id %u stopped taking messages: a send waited %u ms "
               "(--reply-timeout)",
               peer, h.timeout_ms);
      what = line;
      break;
    case LinkFault::kFailed:
      snprintf(line, sizeof line, "receiving from netlink port id %u failed: %s", peer,
               strerror(h.error));
      what = line;
      break;
    case LinkFault::kPeerChanged:
      snprintf(line, sizeof line,
               "after the start message, netlink port id %u was no longer held by the socket that "
               "was checked"
               " (or no longer by a trusted user); no descriptor sent",
               peer);
      what = line;
      break;
  }
  fprintf(stderr, "simfeed-run: %s; the run was cut short%s\n", what, foreign.c_str());
  return true;
}

// Once a link has stopped, the rest of the flow would only be counted out
// and slept for, and the sender would then say it was sent: the run ends
// here instead, with the sender's lines so far and one line of ours.
void end_cut_short_run() {
  fflush(stdout);
  report_link(checked.port_id);
  exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  Args args;
  args.src_ip = (10u << 24) | 1;
  args.dst_ip = (10u << 24) | 2;
  const uint8_t default_mac[6] = {0x02, 0, 0, 0, 0, 0x02};
  memcpy(args.dst_mac, default_mac, 6);
  args.src_port = 5001;
  args.dst_port = 5001;
  args.payload_len = 1472;
  args.num_pkts = 1000;
  args.nl_peer = kDefaultPeer;
  args.reply_timeout_ms = kDefaultReplyTimeoutMs;
  GapModel gap;
  LenModel len;
  bool len_given = false;
  uint64_t seed = 1;
  uint32_t wait_ms = 2000;
  std::string err;

  static const option kLongOptions[] = {
      {"src-ip", required_argument, nullptr, 'a'},
      {"dst-ip", required_argument, nullptr, 'A'},
      {"src-port", required_argument, nullptr, 'S'},
      {"dst-port", required_argument, nullptr, 'D'},
      {"dst-mac", required_argument, nullptr, 'm'},
      {"payload-len", required_argument, nullptr, 'l'},
      {"count", required_argument, nullptr, 'n'},
      {"gap", required_argument, nullptr, 'g'},
      {"len", required_argument, nullptr, 'L'},
      {"seed", required_argument, nullptr, kSeed},
      {"peer", required_argument, nullptr, 'p'},
      {"protocol", required_argument, nullptr, 'P'},
      {"wait", required_argument, nullptr, 'W'},
      {"reply-timeout", required_argument, nullptr, kReplyTimeout},
      {"trust-uid", required_argument, nullptr, kTrustUid},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  for (int at = optind;
       (c = getopt_long(argc, argv, ":a:A:S:D:m:l:n:g:L:p:P:W:h", kLongOptions, nullptr)) != -1;
       at = optind) {
    switch (c) {
      case 'a':
        if (!parse_ipv4(optarg, &args.src_ip))
          bad_usage(std::string("bad source address '") + optarg + "'");
        break;
      case 'A':
        if (!parse_ipv4(optarg, &args.dst_ip))
          bad_usage(std::string("bad destination address '") + optarg + "'");
        break;
      case 'S':
        args.src_port = uint16_t(uint_option("source port", optarg, 65535));
        break;
      case 'D':
        args.dst_port = uint16_t(uint_option("destination port", optarg, 65535));
        break;
      case 'm':
        if (!parse_mac(optarg, args.dst_mac))
          bad_usage(std::string("bad MAC address '") + optarg + "'");
        break;
      case 'l':
        args.payload_len = uint32_t(uint_option("payload length", optarg, kMaxPayload));
        break;
      case 'n':
        args.num_pkts = uint32_t(uint_option("count", optarg, UINT32_MAX));
        break;
      case 'g':
        if (!parse_gap_model(optarg, &gap, &err)) bad_usage(err);
        break;
      case 'L':
        if (!parse_len_model(optarg, &len, &err)) bad_usage(err);
        len_given = true;
        break;
      case kSeed:
        seed = uint_option("seed", optarg, UINT64_MAX);
        break;
      case 'p':
        args.nl_peer = uint32_t(uint_option("peer port id", optarg, UINT32_MAX));
        break;
      case 'P':
        args.nl_protocol = int(uint_option("protocol", optarg, 31));
        break;
      case 'W':
        wait_ms = uint32_t(uint_option("wait", optarg, UINT32_MAX));
        break;
      case kReplyTimeout:
        args.reply_timeout_ms = uint32_t(uint_option("reply timeout", optarg, 86400000));
        if (args.reply_timeout_ms == 0) bad_usage("the reply timeout must be at least 1 ms");
        break;
      case kTrustUid:
        if (!link_trust_uid(uint32_t(uint_option("user id", optarg, UINT32_MAX - 1))))
          bad_usage("too many --trust-uid users (at most 64)");
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case kVersion:
        print_version("simfeed-run");
        return 0;
      default:  // '?' or ':'
        refuse_option("simfeed-run", c, option_being_read(argv, argc, at), kLongOptions);
    }
  }
  if (optind < argc) bad_usage(std::string("unexpected argument '") + argv[optind] + "'");
  if (!len_given) len.a = args.payload_len;

  models_use(gap, len, seed);
  args.gap_fn = counted_gap;
  args.len_fn = model_len;
  link_use_args(args);
  notice.enabled = isatty(STDERR_FILENO) == 1;
  link_watch_clock(on_clock_reading);

  // What goes to a port id that nobody holds is lost: give a simulator
  // started just before us the time to bind, and say so when there is none.
  // The kernel (port id 0) needs neither the wait nor the owner check.
  if (args.nl_peer != 0) {
    if (wait_ms != 0 && !wait_for_netlink_port(args.nl_protocol, args.nl_peer, wait_ms)) {
      fprintf(stderr, "simfeed-run: no simulator holds netlink port id %u (waited %u ms); %s\n",
              (unsigned)args.nl_peer, (unsigned)wait_ms, no_simulator_hint(args.nl_peer).c_str());
      return 1;
    }
    if (!peer_is_trusted(args.nl_protocol, args.nl_peer)) return 1;
    link_check_after_first_send(peer_still_ours);
  }
  checked.port_id = args.nl_peer;
  link_on_stop(end_cut_short_run);

  Simfeed feed(args);
  if (feed.init() != 0) return 1;
  feed.go();
  fflush(stdout);
  return report_link(args.nl_peer) ? 1 : 0;
}
