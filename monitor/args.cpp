#include "monitor/args.hpp"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lib/cli/numbers.hpp"

#include "monitor/outbuf.hpp"
#include "monitor/settings.hpp"

// Does not return. processArgs() relies on this: after a bad value, its code would otherwise run
// on and report the setting as accepted.
void quit(int status) {
  out_sync();
  exit(status);
}

void usage() {
  out_printf(
      "Usage: ./quemon <options>  filename.bin\n"
      "\n"
      "Options: \n"
      "         -i <iface> : interface name such zo2v0 (default zo2v0).\n"
      "         -v : be verbose.\n"
      "         -V : be REALLY verbose.\n"
      "         -e <ethertype>: Specify ethertype of packets containing events.\n"
      "                         e.g. -e 0x5678.  Default: 0x%x\n"
      "         -r <running time>: the number of seconds to run. Default: forever.\n"
      "         -o <file>: process the offline data stored in a pcap file.\n",
      kDefaultEthertype);
}

int parse_quemon_ethertype(const char *text, uint16_t *value) {
  if (strncmp(text, "0x", 2) != 0) {
    return -1;
  }
  // quemon has always taken any number of leading zeros ("0x00009999").
  // They add nothing to the value, so the shared grammar, at most four
  // digits, is handed the text with the surplus zeros left out.
  const char *digits = text + 2;
  while (digits[0] == '0' && strlen(digits) > 4) {
    ++digits;
  }
  const std::string shortened = std::string("0x") + digits;
  return parse_ethertype(shortened.c_str(), value) ? 0 : -1;
}

void processArgs(int argc, char **argv) {
  opterr = 0;
  int c;
  while ((c = getopt(argc, argv, "vVi:e:r:o:")) != -1) {
    switch (c) {
      case 'v':
        verbose = true;
        break;
      case 'V':
        very_verbose = true;
        break;
      case 'i':
        de2.name = optarg;
        break;
      case 'e':
        if (parse_quemon_ethertype(optarg, &cap_ethertype) != 0) {
          out_printf("Bad value for ethertype - expected number of format 0xHHHH\n");
          quit(1);
        }
        out_printf("Info: Will look for ethertype: 0x%04x\n", cap_ethertype);
        break;
      case 'r':
        if (sscanf(optarg, "%u", &running_time) != 1) {
          out_printf("Bad value for running time - expected a decimal number \n");
          quit(1);
        }
        out_printf("Running for %u seconds.\n", running_time);
        break;
      case 'o':
        free(offline_file);
        offline_file = strdup(optarg);
        out_printf("Reading from file %s.\n", offline_file);
        break;
      default:
        // An unknown letter or a missing argument.
        // glibc hands the option byte over as a plain (signed) char.
        const unsigned code = static_cast<unsigned char>(optopt);
        if (isprint(static_cast<int>(code))) {
          err_printf("Unknown option `-%c'.\n", static_cast<int>(code));
        } else {
          err_printf("Unknown option character `\\x%x'.\n", code);
        }
        usage();
        quit(1);
    }
  }
}
