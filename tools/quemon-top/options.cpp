/*
 * Turns the command line into a TopOptions, or ends the process when help or the version was asked
 * for or something is refused. parse_top_options first walks the options, checking each value as
 * it is met, then takes at most one input name, and last consults the environment for a clock
 * rate. Checks that involve two settings wait until the option loop is over, so the order of the
 * options does not matter to them. Refusals worded here go through bad_usage, those of getopt_long
 * through refuse_option.
 */
#include "tools/quemon-top/options.hpp"

#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lib/cli/numbers.hpp"
#include "lib/cli/option_refusal.hpp"
#include "lib/cli/refused_option.hpp"
#include "lib/cli/version.hpp"

// The limits and defaults quoted here are plain text: a change to parse_seconds or to the initial
// values in TopOptions has to be repeated by hand.
const char kQuemonTopUsage[] =
    "Usage: quemon-top [options] [FILE]\n"
    "A live view of the board's queues: reads quemon's report lines, or a capture\n"
    "(pcap, pcapng) decoded as quemon decodes it, from FILE or standard input, and\n"
    "redraws a row per queue every interval. q ends, space pauses the drawing.\n"
    "At the end it prints the whole run's summary table.\n"
    "\n"
    "  -n, --interval SECONDS  time between redraws (default 1; 0.05 to 3600)\n"
    "  --follow                FILE is still being written: read what is appended\n"
    "                          until q or Ctrl-C\n"
    "  --clock-hz HZ           the board's clock rate: times in seconds (default:\n"
    "                          $QUEMON_CLOCK_HZ, else clock counts)\n"
    "  -e ETHERTYPE            EtherType of the event frames in a capture, 0xHHHH\n"
    "                          (default 0x9999)\n"
    "  -h, --help              show this help\n"
    "  --version               show the version\n"
    "\n"
    "When standard output is not a terminal, one plain line per queue and interval.\n"
    "Exit status: 0 done, 1 unreadable input, 2 bad command line.\n";

namespace {

// A bad command line: one line, then where the help is, as our other tools.
[[noreturn]] void bad_usage(const std::string &message) {
  usage_fault("quemon-top", message);
}

// Writes *out only on success, so a refused text leaves the caller's value alone.
bool parse_seconds(const char *text, double *out) {
  char *end = nullptr;
  errno = 0;
  const double v = strtod(text, &end);
  // An empty text leaves end at its start, and trailing characters as in "2s" leave it short of
  // the terminator. Both limits are themselves accepted.
  if (end == text || *end != '\0' || errno != 0 || !isfinite(v) || v < 0.05 || v > 3600) {
    return false;
  }
  // strtod also takes hexadecimal and "inf": only plain decimals here.
  for (const char *p = text; *p != '\0'; ++p) {
    // This also refuses signs, leading blanks and exponents: "1e1" passes the range check as 10
    // but stops here at the 'e'.
    if ((*p < '0' || *p > '9') && *p != '.') return false;
  }
  *out = v;
  return true;
}

}  // namespace

TopOptions parse_top_options(int argc, char **argv) {
  // Values from 256 up cannot collide with the character codes that the short options return.
  enum { kFollow = 256, kClockHz, kVersion };
  static const option kLong[] = {
      {"interval", required_argument, nullptr, 'n'},      {"follow", no_argument, nullptr, kFollow},
      {"clock-hz", required_argument, nullptr, kClockHz}, {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},        {nullptr, 0, nullptr, 0}};
  TopOptions o;
  bool clock_given = false;
  // Keeps getopt_long from printing its own message, as refuse_option reports the fault in the
  // default case.
  opterr = 0;
  while (true) {
    // Taken before the call because getopt_long moves optind on; option_being_read needs the old
    // position to find the argument being read.
    const int at = optind;
    // The leading ':' tells a missing value from an unknown letter.
    const int c = getopt_long(argc, argv, ":n:e:h", kLong, nullptr);
    if (c == -1) break;
    const char *arg = option_being_read(argv, argc, at);
    switch (c) {
      case 'n':
        if (!parse_seconds(optarg, &o.interval)) {
          bad_usage(std::string("bad interval '") + optarg + "' (seconds, 0.05 to 3600)");
        }
        break;
      case kFollow:
        o.follow = true;
        break;
      case kClockHz:
        if (!parse_clock_hz(optarg, &o.clock_hz)) {
          bad_usage(std::string("bad clock rate '") + optarg +
                    "' (a positive number of Hz, e.g. 125e6)");
        }
        clock_given = true;
        o.clock_from = "--clock-hz";
        break;
      case 'e':
        if (!parse_ethertype(optarg, &o.ethertype)) {
          bad_usage(std::string("bad EtherType '") + optarg + "' (0x and 1 to 4 hex digits)");
        }
        break;
      case 'h':
        fputs(kQuemonTopUsage, stdout);
        exit(0);
      case kVersion:
        print_version("quemon-top");
        exit(0);
      default:
        refuse_option("quemon-top", c, arg, kLong);
    }
  }
  if (optind < argc) o.input = argv[optind++];
  if (optind < argc) bad_usage(std::string("more than one input: ") + argv[optind]);
  // Has to come before the --follow check, so that "--follow -" is refused just like --follow
  // without a FILE.
  if (o.input == "-") o.input.clear();
  if (o.follow && o.input.empty()) bad_usage("--follow needs a FILE to follow");
  // The environment is read only without --clock-hz, so a malformed variable cannot stop a run
  // that gives its rate on the command line.
  if (!clock_given) {
    std::string error;
    const int from_env = clock_hz_from_environment(&o.clock_hz, &error);
    if (from_env < 0) bad_usage(error);
    // Zero is no error: clock_from then stays empty.
    if (from_env > 0) o.clock_from = "QUEMON_CLOCK_HZ";
  }
  return o;
}
