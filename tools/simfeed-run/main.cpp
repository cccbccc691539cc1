// simfeed-run: runs one simulated UDP flow through the paced sender,
// over a netlink socket to a simulator (or to simsink).
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "models.hpp"
#include "peer_wait.hpp"
#include "sim_link.hpp"
#include "simfeed/simfeed.hpp"
#include "lib/cli/refused_option.hpp"
#include "lib/cli/usage_error.hpp"

namespace {

// A port id above the range of process ids, where simsink listens unless
// told otherwise.
constexpr uint32_t kDefaultPeer = 0x53494D00;  // "SIM\0"

const char kUsage[] =
    "Usage: simfeed-run [OPTION]...\n"
    "Send the descriptors of one simulated UDP flow to a packet-level simulator\n"
    "over netlink, paced in bursts of at most 100.\n"
    "\n"
    "  -s, --src-ip ADDR      IPv4 source address (default 10.0.0.1)\n"
    "  -d, --dst-ip ADDR      IPv4 destination address (default 10.0.0.2)\n"
    "  -S, --src-port PORT    UDP source port (default 5001)\n"
    "  -D, --dst-port PORT    UDP destination port (default 5001)\n"
    "  -m, --dst-mac MAC      Ethernet destination, xx:xx:xx:xx:xx:xx\n"
    "                         (default 02:00:00:00:00:02)\n"
    "  -l, --payload-len N    UDP payload bytes, 0 to 65507 (default 1472)\n"
    "  -n, --count N          descriptors to send (default 1000)\n"
    "  -g, --gap MODEL        const:T | uniform:MIN:MAX | exp:MEAN; times in ns\n"
    "                         or with a unit: ns, us, ms, s (default const:1ms)\n"
    "  -L, --len MODEL        const:N | uniform:MIN:MAX (default const:payload-len)\n"
    "  -r, --seed N           seed of the random models (default 1)\n"
    "  -p, --peer ID          simulator's netlink port id; 0 is the kernel\n"
    "                         (default 1397312768, simsink's)\n"
    "  -P, --protocol N       netlink protocol (default 2, NETLINK_USERSOCK)\n"
    "  -w, --wait MS          wait up to MS for the simulator's port id to be\n"
    "                         bound, else fail (default 2000; 0: send at once)\n"
    "  -h, --help             show this help and exit\n";

[[noreturn]] void bad_usage(const std::string &msg) { usage_error("simfeed-run", msg, kUsage); }

uint64_t uint_option(const char *name, const char *text, uint64_t max) {
  return count_option(name, text, max, bad_usage);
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
  GapModel gap;
  LenModel len;
  bool len_given = false;
  uint64_t seed = 1;
  uint32_t wait_ms = 2000;
  std::string err;

  static const option longopts[] = {
      {"src-ip", required_argument, nullptr, 's'},   {"dst-ip", required_argument, nullptr, 'd'},
      {"src-port", required_argument, nullptr, 'S'}, {"dst-port", required_argument, nullptr, 'D'},
      {"dst-mac", required_argument, nullptr, 'm'},  {"payload-len", required_argument, nullptr, 'l'},
      {"count", required_argument, nullptr, 'n'},    {"gap", required_argument, nullptr, 'g'},
      {"len", required_argument, nullptr, 'L'},      {"seed", required_argument, nullptr, 'r'},
      {"peer", required_argument, nullptr, 'p'},     {"protocol", required_argument, nullptr, 'P'},
      {"wait", required_argument, nullptr, 'w'},
      {"help", no_argument, nullptr, 'h'},           {nullptr, 0, nullptr, 0}};
  opterr = 0;
  int c;
  for (int at = optind; (c = getopt_long(argc, argv, ":s:d:S:D:m:l:n:g:L:r:p:P:w:h", longopts, nullptr)) != -1;
       at = optind) {
    switch (c) {
      case 's':
        if (!parse_ipv4(optarg, &args.src_ip)) bad_usage(std::string("bad source address '") + optarg + "'");
        break;
      case 'd':
        if (!parse_ipv4(optarg, &args.dst_ip)) bad_usage(std::string("bad destination address '") + optarg + "'");
        break;
      case 'S':
        args.src_port = uint16_t(uint_option("source port", optarg, 65535));
        break;
      case 'D':
        args.dst_port = uint16_t(uint_option("destination port", optarg, 65535));
        break;
      case 'm':
        if (!parse_mac(optarg, args.dst_mac)) bad_usage(std::string("bad MAC address '") + optarg + "'");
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
      case 'r':
        seed = uint_option("seed", optarg, UINT64_MAX);
        break;
      case 'p':
        args.nl_peer = uint32_t(uint_option("peer port id", optarg, UINT32_MAX));
        break;
      case 'P':
        args.nl_protocol = int(uint_option("protocol", optarg, 31));
        break;
      case 'w':
        wait_ms = uint32_t(uint_option("wait", optarg, UINT32_MAX));
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case ':':
        bad_usage("option '" + refused_option(argv[at]) + "' needs a value");
      default:
        bad_usage("unknown option '" + refused_option(argv[at]) + "'");
    }
  }
  if (optind < argc) bad_usage(std::string("unexpected argument '") + argv[optind] + "'");
  if (!len_given) len.a = args.payload_len;

  models_use(gap, len, seed);
  args.gap_fn = model_gap;
  args.len_fn = model_len;
  link_use_args(args);

  // What goes to a port id that nobody holds is lost, and the sender would
  // then wait for a mark reply for ever: give a simulator started just
  // before us the time to bind, and say so when there is none.
  if (args.nl_peer != 0 && wait_ms != 0 && !wait_for_netlink_port(args.nl_protocol, args.nl_peer, wait_ms)) {
    fprintf(stderr, "simfeed-run: no simulator holds netlink port id %u (waited %u ms)\n",
            (unsigned)args.nl_peer, (unsigned)wait_ms);
    return 1;
  }

  Simfeed feed(args);
  if (feed.init() != 0) return 1;
  feed.go();
  fflush(stdout);
  return 0;
}
