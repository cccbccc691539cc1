// de2reg: reads and writes the board's 32-bit registers and shows its
// identification block, through the da2vidu library.
#include "da2vidu/da2vidu.hpp"
#include "lib/cli/refused_option.hpp"
#include "lib/cli/usage_error.hpp"
#include "lib/cli/numbers.hpp"

#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

const char kUsage[] =
    "Usage: de2reg [-i NAME] read ADDR...\n"
    "       de2reg [-i NAME] write ADDR VALUE\n"
    "       de2reg [-i NAME] info\n"
    "Reads or writes 32-bit registers of the board, or shows its device id,\n"
    "revision and description text.\n"
    "\n"
    "  -i NAME     board network interface or device under /dev (default zo2v0)\n"
    "  -h, --help  show this help\n"
    "\n"
    "ADDR and VALUE are hexadecimal with 0x, decimal otherwise; ADDR is a\n"
    "multiple of 4. read prints one line \"ADDR VALUE\" per address.\n"
    "Exit status: 0 done, 1 a request failed, 2 bad command line.\n";

[[noreturn]] void BadUsage(const std::string &message) { usage_error("de2reg", message, kUsage); }

uint32_t Address(const char *text) {
  uint32_t address;
  if (!parse_word(text, &address)) {
    BadUsage(std::string("bad address: ") + text);
  }
  if (address % 4 != 0) {
    BadUsage(std::string("address not a multiple of 4: ") + text);
  }
  return address;
}

uint32_t Value(const char *text) {
  uint32_t value;
  if (!parse_word(text, &value)) {
    BadUsage(std::string("bad value: ") + text);
  }
  return value;
}

// The library reports every failure itself; a failure here only sets the
// exit status.
int Open(de2_handle *handle) {
  if (check_iface(handle) != 0) {
    return -1;
  }
  if (openDescriptor(handle) != 0) {
    closeDescriptor(handle);  // a failed network open leaves its socket open
    return -1;
  }
  return 0;
}

int ReadAll(de2_handle *handle, const std::vector<uint32_t> &addresses) {
  int status = 0;
  for (uint32_t address : addresses) {
    uint32_t value;
    if (readReg(handle, address, &value) != 0) {
      status = 1;
      continue;
    }
    printf("0x%08x 0x%08x\n", address, value);
  }
  return status;
}

// read_info does not say whether its reads worked, so every register of the
// block is read on its own first: a refused one is reported once, with
// status 1, and no half-read identification is printed.
int Info(de2_handle *handle) {
  const uint32_t end = DE2_DESC_ADDR + 4u * DE2_DESC_REGS;
  for (uint32_t address = DE2_ID_ADDR; address < end; address += 4) {
    uint32_t word;
    if (readReg(handle, address, &word) != 0) {
      return 1;
    }
  }
  read_info(handle);
  printf("device id: 0x%08x\n", de2_device_id);
  printf("revision: 0x%08x\n", de2_revision);
  printf("description: %s\n", de2_device_str);
  return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
  static const struct option kLong[] = {{"help", no_argument, nullptr, 'h'},
                                        {nullptr, 0, nullptr, 0}};
  de2_handle handle = {"zo2v0", -1, 0};
  opterr = 0;
  int c;
  for (int at = optind; (c = getopt_long(argc, argv, "+:i:h", kLong, nullptr)) != -1;
       at = optind) {
    switch (c) {
      case 'i': handle.name = optarg; break;
      case 'h': fputs(kUsage, stdout); return 0;
      case ':': BadUsage("option needs a value: " + refused_option(argv[at]));
      default: BadUsage("unknown option: " + refused_option(argv[at]));
    }
  }
  if (optind >= argc) {
    BadUsage("missing command");
  }
  std::string command = argv[optind];
  char **args = argv + optind + 1;
  int nargs = argc - optind - 1;

  // Every argument is checked before the board is touched.
  std::vector<uint32_t> addresses;
  uint32_t value = 0;
  if (command == "read") {
    if (nargs == 0) {
      BadUsage("read: missing address");
    }
    for (int i = 0; i < nargs; ++i) {
      addresses.push_back(Address(args[i]));
    }
  } else if (command == "write") {
    if (nargs == 0) {
      BadUsage("write: missing address");
    }
    if (nargs == 1) {
      BadUsage("write: missing value");
    }
    if (nargs > 2) {
      BadUsage(std::string("write: unexpected argument: ") + args[2]);
    }
    addresses.push_back(Address(args[0]));
    value = Value(args[1]);
  } else if (command == "info") {
    if (nargs > 0) {
      BadUsage(std::string("info: unexpected argument: ") + args[0]);
    }
  } else {
    BadUsage("unknown command: " + command);
  }

  if (Open(&handle) != 0) {
    return 1;
  }
  int status;
  if (command == "read") {
    status = ReadAll(&handle, addresses);
  } else if (command == "write") {
    status = writeReg(&handle, addresses[0], value) == 0 ? 0 : 1;
  } else {
    status = Info(&handle);
  }
  closeDescriptor(&handle);
  return status;
}
