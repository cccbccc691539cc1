// Parsing evgen's command line with getopt_long and strict number checks.
#include "tools/evgen/evgen_options.hpp"

#include <getopt.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "lib/cli/numbers.hpp"
#include "lib/cli/option_refusal.hpp"
#include "tools/evgen/event_frame.hpp"

namespace evgen {
namespace {

// Turns argv into an EvgenOptions. A getopt_long loop stores one option at a time, checking
// numbers and fixed words as it meets them, and the rules that tie options together run after the
// loop, when every value is final. The first complaint ends parsing and goes back as text; nothing
// is printed here. Each call restarts getopt's global state, which the loop also uses to find the
// argument that a refusal should quote.
const char kUsage[] =
    "Usage: evgen (-w FILE | -i IFACE) [options]\n"
    "Writes the event frames of a model of the board's eight queues.\n"
    "  -w, --write FILE      write the frames into a pcap file (link type Ethernet)\n"
    "  -i, --iface IFACE     send the frames on IFACE through a packet socket (needs root)\n"
    "  -n, --count FRAMES    number of event frames (default 100)\n"
    "  -r, --rate RATE       frames per second (0: as fast as possible; default 0). With -w\n"
    "                        it spaces the pcap time stamps; with -i it paces the sending.\n"
    "  -s, --size BYTES      wire size of each event frame, 112..1514 (default 1514); the\n"
    "                        event area is (BYTES-112)/4 words, filled with events and\n"
    "                        timestamp records\n"
    "  -e, --ethertype 0xHHHH  EtherType of the event frames (default 0x9999)\n"
    "  --foreign K           make every K-th frame a frame of EtherType 0x0800 with no events\n"
    "                        (K >= 2; the foreign frames come in addition to the -n event frames)\n"
    "  --snaplen N           (with -w) record at most N captured bytes of each frame; the\n"
    "                        wire length stays the full size\n"
    "  --seed N              seed of the queue model's randomness (default 1)\n"
    "  --expect FILE         write the report lines that a correct quemon prints for these\n"
    "                        frames (computed from the model, never by decoding the frames)\n"
    "  --delays-truth FILE   write every packet's true queueing delay as CSV: queue,\n"
    "                        store_time,remove_time,delay,length,store_frame,remove_frame,\n"
    "                        timed (packets both stored and sent during the capture)\n"
    "The mix of events (default: the usual board):\n"
    "  --capacity N          each queue holds at most 2..N packets above its backlog\n"
    "                        (2..48, default 48)\n"
    "  --backlog N           every queue holds N packets more for the whole capture, so its\n"
    "                        counters never fall below them (0..1000000, default 0)\n"
    "  --stamp-every K       a timestamp record at least every K events (1..1000000,\n"
    "                        default 100; 1: a record before every event)\n"
    "  --no-stamps           no timestamp record at all: every time is below 2^19\n"
    "  --all-drops           every queue full and only arrivals: every event a drop\n"
    "  --odd-removes KIND    which odd removes the board reports: all (default), empty\n"
    "                        (on an empty queue), long (an over-long length) or none\n"
    "  --lifo-queue Q        queue Q (0..7) sends its newest packet first: not first in,\n"
    "                        first out\n"
    "  --help                usage on standard output\n"
    "  --version             the version on standard output\n";

// Codes for options that have no short letter. They start at 256, above any character code, so a
// case such as kForeign can't collide with 'w', or with the '?' and ':' that getopt_long returns
// for errors.
enum LongOption {
  kForeign = 256,
  kSnaplen,
  kSeed,
  kExpect,
  kCapacity,
  kBacklog,
  kStampEvery,
  kNoStamps,
  kAllDrops,
  kDelaysTruth,
  kOddRemoves,
  kLifoQueue,
  kHelp,
  kVersion
};

// With a null flag pointer, getopt_long returns the last column, so --write and -w reach the same
// case. The all-zero row must stay last: getopt_long gets no length and stops there.
const option kLongOptions[] = {
    {"write", required_argument, nullptr, 'w'},
    {"iface", required_argument, nullptr, 'i'},
    {"count", required_argument, nullptr, 'n'},
    {"rate", required_argument, nullptr, 'r'},
    {"size", required_argument, nullptr, 's'},
    {"ethertype", required_argument, nullptr, 'e'},
    {"foreign", required_argument, nullptr, kForeign},
    {"snaplen", required_argument, nullptr, kSnaplen},
    {"seed", required_argument, nullptr, kSeed},
    {"expect", required_argument, nullptr, kExpect},
    {"capacity", required_argument, nullptr, kCapacity},
    {"backlog", required_argument, nullptr, kBacklog},
    {"stamp-every", required_argument, nullptr, kStampEvery},
    {"no-stamps", no_argument, nullptr, kNoStamps},
    {"all-drops", no_argument, nullptr, kAllDrops},
    {"delays-truth", required_argument, nullptr, kDelaysTruth},
    {"odd-removes", required_argument, nullptr, kOddRemoves},
    {"lifo-queue", required_argument, nullptr, kLifoQueue},
    {"help", no_argument, nullptr, kHelp},
    {"version", no_argument, nullptr, kVersion},
    {nullptr, 0, nullptr, 0},
};

// A whole decimal number from `text` into `value`, within [low, high].
bool parse_unsigned(const char *text, uint64_t low, uint64_t high, uint64_t &value) {
  uint64_t v = 0;
  // The upper bound goes to parse_uint and the lower one is checked here. Working on the local v
  // leaves `value` untouched on refusal, so a caller's default survives.
  if (!parse_uint(text, high, &v) || v < low) return false;
  value = v;
  return true;
}

// Takes whatever strtod reads as a finite number, such as 2.5 or 1e3. Unlike parse_unsigned, it
// writes `value` before the checks, so a refused text changes it too.
bool parse_rate(const char *text, double &value) {
  char *end = nullptr;
  // strtod sets errno on a range error but doesn't clear it on success, so an old error would make
  // a good number fail.
  errno = 0;
  value = std::strtod(text, &end);
  // An empty text needs its own test: strtod then leaves `end` at the terminator, which looks like
  // a full parse. "5x" fails at the x, 1e999 by errno, and "inf" and "nan" by isfinite.
  return *text != '\0' && *end == '\0' && errno == 0 && std::isfinite(value) && value >= 0;
}

// The index of the argument that the next getopt_long call reads: the one
// at `from`, past the operands it skips (GNU getopt moves operands behind
// the options, but never those at or after the place it reads from).
int next_option_index(int argc, char **argv, int from) {
  // optind is 0 before the first call, and argv[0] is the program name, so the search starts at 1.
  // A lone "-" counts as an operand: for "evgen - -n 5" the result is 2.
  int at = from < 1 ? 1 : from;
  while (at < argc && (argv[at][0] != '-' || argv[at][1] == '\0')) ++at;
  // With no option left the last index is returned, just to stay inside argv; getopt_long then
  // ends the loop and the index goes unused.
  return at < argc ? at : argc - 1;
}

std::string bad(const char *what, const char *text) {
  return std::string("bad ") + what + ": '" + text + "'";
}

}  // namespace

const char *evgen_usage() {
  return kUsage;
}

// Options not on the command line keep what the caller put in `options`, and a repeated option
// takes its last value. After a complaint, the fields stored before it stay changed.
std::string evgen_parse_options(int argc, char **argv, EvgenOptions &options) {
  optind = 0;  // restart getopt for every call
  // Silences getopt's own messages on standard error, since the refusal is returned as text.
  opterr = 0;
  uint64_t value = 0;
  // An int, because the long option codes from 256 up and the final -1 must both fit.
  int c;
  int at = 1;
  // The comma fixes the order: `at` must be taken before getopt_long moves optind. The leading
  // colon in the option string makes a missing value come back as ':' instead of '?'.
  while ((at = next_option_index(argc, argv, optind),
          c = getopt_long(argc, argv, ":w:i:n:r:s:e:", kLongOptions, nullptr)) != -1) {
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
        // The range check makes the narrowing below lossless. The limits are also spelled as
        // digits in the complaint and in kUsage, so a changed constant needs both texts changed.
        if (!parse_unsigned(optarg, kMinFrameSize, kMaxFrameSize, value))
          return bad("frame size (-s, 112..1514)", optarg);
        options.frame_size = unsigned(value);
        break;
      case 'e':
        if (!parse_ethertype(optarg, &options.ethertype))
          return bad("EtherType (-e, 0xHHHH)", optarg);
        break;
      case kForeign:
        // 0 already means no foreign frames in EvgenOptions, and a spacing of 1 would leave no
        // place for event frames.
        if (!parse_unsigned(optarg, 2, UINT32_MAX, value))
          return bad("foreign frame spacing (--foreign, 2 or more)", optarg);
        options.foreign_every = unsigned(value);
        break;
      case kSnaplen:
        // 0 is refused because the field uses it for keeping whole frames, and the check after the
        // loop reads any other value as "given".
        if (!parse_unsigned(optarg, 1, 262144, value))
          return bad("snapshot length (--snaplen, 1..262144)", optarg);
        options.snaplen = unsigned(value);
        break;
      case kSeed:
        if (!parse_unsigned(optarg, 0, UINT64_MAX, options.seed))
          return bad("seed (--seed)", optarg);
        break;
      case kExpect:
        options.expect_file = optarg;
        break;
      case kCapacity:
        if (!parse_unsigned(optarg, 2, kMaxCapacity, value))
          return bad("queue capacity (--capacity, 2..48)", optarg);
        options.shape.capacity = unsigned(value);
        break;
      case kBacklog:
        if (!parse_unsigned(optarg, 0, kMaxBacklog, value))
          return bad("backlog (--backlog, 0..1000000)", optarg);
        options.shape.backlog = uint32_t(value);
        break;
      case kStampEvery:
        if (!parse_unsigned(optarg, 1, 1000000, value))
          return bad("record period (--stamp-every, 1..1000000)", optarg);
        options.shape.stamp_period = unsigned(value);
        break;
      case kNoStamps:
        // Independent of --stamp-every: giving both, in either order, leaves stamps off with the
        // period stored.
        options.shape.stamps = false;
        break;
      case kAllDrops:
        options.shape.all_drops = true;
        break;
      case kDelaysTruth:
        options.truth_file = optarg;
        break;
      case kOddRemoves: {
        const std::string kind = optarg;
        if (kind != "all" && kind != "empty" && kind != "long" && kind != "none")
          return bad("odd removes (--odd-removes, all, empty, long or none)", optarg);
        // Both flags are assigned every time, so a later --odd-removes replaces an earlier one:
        // "empty" and then "long" leaves just long_removes set.
        options.shape.empty_removes = kind == "all" || kind == "empty";
        options.shape.long_removes = kind == "all" || kind == "long";
        break;
      }
      case kLifoQueue:
        if (!parse_unsigned(optarg, 0, 7, value)) return bad("queue (--lifo-queue, 0..7)", optarg);
        options.shape.lifo_queue = int(value);
        break;
      case kHelp:
        options.help = true;
        // Returning here skips the checks below, so --help works without -w or -i. A bad option
        // before it is still refused; one after it isn't read.
        return "";
      case kVersion:
        options.version = true;
        return "";
      default:  // '?' or ':'
        // The argument is quoted through `at` because optind may already be past it.
        return option_refusal_text(c, argv[at], kLongOptions);
    }
  }
  // GNU getopt has moved the operands behind the options by now, so argv[optind] is the first of
  // them.
  if (optind < argc) return std::string("unexpected argument '") + argv[optind] + "'";
  // Equal when both are empty or both are set, which are the two refused cases. An empty name, as
  // in -w "", counts as not given.
  if (options.write_file.empty() == options.interface.empty())
    return "give exactly one of -w FILE and -i IFACE";
  if (options.snaplen != 0 && options.write_file.empty()) return "--snaplen needs -w";
  // Checked after the loop so that the order of -e and --foreign doesn't matter. With equal
  // EtherTypes, a reader couldn't tell foreign frames from event frames.
  if (options.foreign_every != 0 && options.ethertype == kForeignEtherType)
    return "--foreign frames are 0x0800; choose another -e";
  return "";
}

}  // namespace evgen
