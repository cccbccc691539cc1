// Parsing evgen's command line with getopt_long and strict number checks.
#include "tools/evgen/evgen_options.hpp"

#include <getopt.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/cli/numbers.hpp"
#include "tools/evgen/event_frame.hpp"

namespace evgen {
namespace {

const char kUsage[] =
    "Usage: evgen (-w FILE | -i IFACE) [options]\n"
    "Writes the event frames of a model of the board's eight queues.\n"
    "  -w FILE        write the frames into a pcap file (link type Ethernet)\n"
    "  -i IFACE       send the frames on IFACE through a packet socket (needs root)\n"
    "  -n FRAMES      number of event frames (default 100)\n"
    "  -r RATE        frames per second (0: as fast as possible; default 0). With -w it\n"
    "                 spaces the pcap time stamps; with -i it paces the sending.\n"
    "  -s BYTES       wire size of each event frame, 112..1514 (default 1514); the\n"
    "                 event area is (BYTES-112)/4 words, filled with events and\n"
    "                 timestamp records\n"
    "  -e ETHERTYPE   EtherType of the event frames, 0xHHHH (default 0x9999)\n"
    "  --foreign K    make every K-th frame a frame of EtherType 0x0800 with no events\n"
    "                 (K >= 2; the foreign frames come in addition to the -n event frames)\n"
    "  --snaplen N    (with -w) record at most N captured bytes of each frame; the\n"
    "                 wire length stays the full size\n"
    "  --seed N       seed of the queue model's randomness (default 1)\n"
    "  --expect FILE  write the report lines that a correct quemon prints for these\n"
    "                 frames (computed from the model, never by decoding the frames)\n"
    "  --help         usage on standard output\n";

enum LongOption { kForeign = 256, kSnaplen, kSeed, kExpect, kHelp };

const option kLongOptions[] = {
    {"foreign", required_argument, nullptr, kForeign},
    {"snaplen", required_argument, nullptr, kSnaplen},
    {"seed", required_argument, nullptr, kSeed},
    {"expect", required_argument, nullptr, kExpect},
    {"help", no_argument, nullptr, kHelp},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number from `text` into `value`, within [low, high].
bool parse_unsigned(const char *text, uint64_t low, uint64_t high, uint64_t &value) {
  uint64_t v = 0;
  if (!parse_uint(text, high, &v) || v < low) return false;
  value = v;
  return true;
}

bool parse_rate(const char *text, double &value) {
  char *end = nullptr;
  errno = 0;
  value = std::strtod(text, &end);
  return *text != '\0' && *end == '\0' && errno == 0 && std::isfinite(value) && value >= 0;
}

// The option getopt complained about, as the user typed it.
std::string offending_option(char **argv) {
  if (optopt > 0 && optopt < 256) return std::string("-") + char(optopt);
  return argv[optind - 1];
}

std::string bad(const char *what, const char *text) {
  return std::string("bad ") + what + ": '" + text + "'";
}

}  // namespace

const char *evgen_usage() { return kUsage; }

std::string evgen_parse_options(int argc, char **argv, EvgenOptions &options) {
  optind = 0;  // restart getopt for every call
  opterr = 0;
  uint64_t value = 0;
  int c;
  while ((c = getopt_long(argc, argv, ":w:i:n:r:s:e:", kLongOptions, nullptr)) != -1) {
    switch (c) {
      case 'w':
        options.write_file = optarg;
        break;
      case 'i':
        options.interface = optarg;
        break;
      case 'n':
        if (!parse_unsigned(optarg, 0, UINT64_MAX, options.frames))
          return bad("frame count (-n)", optarg);
        break;
      case 'r':
        if (!parse_rate(optarg, options.rate)) return bad("rate (-r)", optarg);
        break;
      case 's':
        if (!parse_unsigned(optarg, kMinFrameSize, kMaxFrameSize, value))
          return bad("frame size (-s, 112..1514)", optarg);
        options.frame_size = unsigned(value);
        break;
      case 'e':
        if (!parse_ethertype(optarg, &options.ethertype))
          return bad("EtherType (-e, 0xHHHH)", optarg);
        break;
      case kForeign:
        if (!parse_unsigned(optarg, 2, UINT32_MAX, value))
          return bad("foreign frame spacing (--foreign, 2 or more)", optarg);
        options.foreign_every = unsigned(value);
        break;
      case kSnaplen:
        if (!parse_unsigned(optarg, 1, 262144, value))
          return bad("snapshot length (--snaplen, 1..262144)", optarg);
        options.snaplen = unsigned(value);
        break;
      case kSeed:
        if (!parse_unsigned(optarg, 0, UINT64_MAX, options.seed)) return bad("seed (--seed)", optarg);
        break;
      case kExpect:
        options.expect_file = optarg;
        break;
      case kHelp:
        options.help = true;
        return "";
      case ':':
        return "option " + offending_option(argv) + " needs a value";
      default:
        return "unknown option " + offending_option(argv);
    }
  }
  if (optind < argc) return std::string("unexpected argument '") + argv[optind] + "'";
  if (options.write_file.empty() == options.interface.empty())
    return "give exactly one of -w FILE and -i IFACE";
  if (options.snaplen != 0 && options.write_file.empty()) return "--snaplen needs -w";
  if (options.foreign_every != 0 && options.ethertype == kForeignEtherType)
    return "--foreign frames are 0x0800; choose another -e";
  return "";
}

}  // namespace evgen
