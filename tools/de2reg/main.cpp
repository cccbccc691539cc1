// de2reg: reads and writes the board's 32-bit registers and shows its
// identification block, through the da2vidu library.
#include "da2vidu/da2vidu.hpp"
#include "lib/cli/numbers.hpp"
#include "lib/cli/option_refusal.hpp"
#include "lib/cli/version.hpp"

#include <ctype.h>
#include <errno.h>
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
    "  -i, --name NAME  board network interface or device under /dev\n"
    "                   (default zo2v0)\n"
    "  -h, --help       show this help\n"
    "      --version    show the version\n"
    "\n"
    "ADDR and VALUE are hexadecimal with 0x, decimal otherwise; ADDR is a\n"
    "multiple of 4. read prints one line \"ADDR VALUE\" per address. Options\n"
    "may come after the command. Without a board, run de2reg under the\n"
    "substitute driver: de2drv -- de2reg info\n"
    "Exit status: 0 done, 1 a request failed, 2 bad command line.\n";

// One line naming the fault and where the usage is: the usage itself would
// bury the line that matters.
[[noreturn]] void bad_usage(const std::string &message) {
  usage_fault("de2reg", message);
}

uint32_t parse_address(const char *text) {
  uint32_t address;
  if (!parse_word(text, &address)) {
    bad_usage(std::string("bad address: ") + text);
  }
  if (address % 4 != 0) {
    bad_usage(std::string("address not a multiple of 4: ") + text);
  }
  return address;
}

uint32_t parse_value(const char *text) {
  uint32_t value;
  if (!parse_word(text, &value)) {
    bad_usage(std::string("bad value: ") + text);
  }
  return value;
}

// A refused option (`code` from getopt_long). A negative number is an
// operand gone wrong, not an option: it is named as the address or value it
// stands for.
[[noreturn]] void refuse(int code, const char *arg, const std::vector<char *> &operands,
                         const struct option *longopts) {
  if (code == '?' && arg[0] == '-' && isdigit(static_cast<unsigned char>(arg[1])) &&
      !operands.empty()) {
    std::string command = operands[0];
    size_t position = operands.size();  // this one's, after the command
    if (command == "read" || (command == "write" && position == 1)) {
      bad_usage(std::string("bad address: ") + arg);
    }
    if (command == "write" && position == 2) {
      bad_usage(std::string("bad value: ") + arg);
    }
  }
  refuse_option("de2reg", code, arg, longopts);
}

// After a refused request: a network interface that is not the board's
// answers EOPNOTSUPP, a file under /dev that is not its device ENOTTY. That
// is what a machine without the board (or without de2drv) shows.
void hint_at_substitute_driver(const de2_handle *handle, int error) {
  static bool given = false;
  if (given || (error != EOPNOTSUPP && error != ENOTTY)) {
    return;
  }
  given = true;
  std::string name = handle->name;
  std::string how = name == "zo2v0" ? "de2drv -- de2reg ..."
                                    : "de2drv -i " + name + " -- de2reg -i " + name + " ...";
  fprintf(stderr,
          "de2reg: no board driver answers on %s; without a board, use the substitute "
          "driver: %s\n",
          name.c_str(), how.c_str());
}

// After the library's "Can't find device": how to get a name it finds. A
// name with a '/' is a path under /dev that ip cannot make, and a hint
// built from it would mislead, so none is given.
void hint_at_missing_name(const char *name) {
  if (name[0] == '\0' || strchr(name, '/') != nullptr || strcmp(name, ".") == 0 ||
      strcmp(name, "..") == 0 || strlen(name) > 15) {
    return;
  }
  // The veth's other end needs a name of its own within the 15 characters
  // an interface name may have.
  const std::string peer = strlen(name) <= 10 ? std::string(name) + "-peer" : "de2peer";
  fprintf(stderr,
          "de2reg: no network interface or /dev entry is called %s: name another with -i "
          "NAME, or make one for de2drv to answer on (ip link add %s type veth peer name "
          "%s, or touch /dev/%s)\n",
          name, name, peer.c_str(), name);
}

// The library reports every failure itself; a failure here only sets the
// exit status.
int open_device(de2_handle *handle) {
  if (check_iface(handle) != 0) {
    hint_at_missing_name(handle->name);
    return -1;
  }
  if (openDescriptor(handle) != 0) {
    closeDescriptor(handle);  // a failed network open leaves its socket open
    return -1;
  }
  return 0;
}

int read_all(de2_handle *handle, const std::vector<uint32_t> &addresses) {
  int status = 0;
  for (uint32_t address : addresses) {
    uint32_t value;
    if (readReg(handle, address, &value) != 0) {
      hint_at_substitute_driver(handle, errno);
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
int print_info(de2_handle *handle) {
  const uint32_t end = DE2_DESC_ADDR + 4u * DE2_DESC_REGS;
  for (uint32_t address = DE2_ID_ADDR; address < end; address += 4) {
    uint32_t word;
    if (readReg(handle, address, &word) != 0) {
      hint_at_substitute_driver(handle, errno);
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
  enum { kVersion = 256 };
  static const struct option kLong[] = {{"name", required_argument, nullptr, 'i'},
                                        {"help", no_argument, nullptr, 'h'},
                                        {"version", no_argument, nullptr, kVersion},
                                        {nullptr, 0, nullptr, 0}};
  de2_handle handle = {"zo2v0", -1, 0};
  // '-': operands come back in order (code 1), so options may follow them.
  std::vector<char *> operands;
  opterr = 0;
  int c;
  for (int at = optind; (c = getopt_long(argc, argv, "-:i:h", kLong, nullptr)) != -1; at = optind) {
    switch (c) {
      case 1:
        operands.push_back(optarg);
        break;
      case 'i':
        handle.name = optarg;
        break;
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case kVersion:
        print_version("de2reg");
        return 0;
      default:  // '?' or ':'
        refuse(c, argv[at], operands, kLong);
    }
  }
  operands.insert(operands.end(), argv + optind, argv + argc);  // after "--"
  if (operands.empty()) {
    bad_usage("missing command");
  }
  std::string command = operands[0];
  char **args = operands.data() + 1;
  int nargs = static_cast<int>(operands.size()) - 1;

  // Every argument is checked before the board is touched.
  std::vector<uint32_t> addresses;
  uint32_t value = 0;
  if (command == "read") {
    if (nargs == 0) {
      bad_usage("read: missing address");
    }
    for (int i = 0; i < nargs; ++i) {
      addresses.push_back(parse_address(args[i]));
    }
  } else if (command == "write") {
    if (nargs == 0) {
      bad_usage("write: missing address");
    }
    if (nargs == 1) {
      bad_usage("write: missing value");
    }
    if (nargs > 2) {
      bad_usage(std::string("write: unexpected argument: ") + args[2]);
    }
    addresses.push_back(parse_address(args[0]));
    value = parse_value(args[1]);
  } else if (command == "info") {
    if (nargs > 0) {
      bad_usage(std::string("info: unexpected argument: ") + args[0]);
    }
  } else {
    bad_usage("unknown command: " + command);
  }

  if (open_device(&handle) != 0) {
    return 1;
  }
  int status;
  if (command == "read") {
    status = read_all(&handle, addresses);
  } else if (command == "write") {
    status = writeReg(&handle, addresses[0], value) == 0 ? 0 : 1;
    if (status != 0) {
      hint_at_substitute_driver(&handle, errno);
    }
  } else {
    status = print_info(&handle);
  }
  closeDescriptor(&handle);
  return status;
}
