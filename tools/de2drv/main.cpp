// de2drv: a substitute for the board driver. Runs a command whose register
// requests it answers from a register file, for machines without a board.
#include "lib/cli/numbers.hpp"
#include "lib/cli/option_refusal.hpp"
#include "lib/cli/version.hpp"
#include "tools/de2drv/register_file.hpp"
#include "tools/de2drv/register_place.hpp"
#include "tools/de2drv/supervisor.hpp"

#include <errno.h>
#include <fcntl.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

namespace {

const char kUsage[] =
    "Usage: de2drv [-f FILE] [-i NAME]... [--id WORD] [--revision WORD]\n"
    "              [--desc TEXT] [--reset] [--] [COMMAND [ARG]...]\n"
    "Stands in for the board driver: runs COMMAND and answers its register\n"
    "requests (ioctl 0x89F0 read, 0x89F1 write) from a register file, on a\n"
    "network interface called NAME (the request's ifr_data) and on /dev/NAME\n"
    "(the request record itself). Other requests go to the kernel unchanged.\n"
    "Without COMMAND, only prepares the register file.\n"
    "\n"
    "  -f, --file FILE     register file; a new one starts with the default\n"
    "                      identification block. It must be a regular file of\n"
    "                      your own, not a symbolic link. Default: de2drv.regs\n"
    "                      in $XDG_RUNTIME_DIR when that is a directory of yours\n"
    "                      with mode 0700, not reached through a symbolic link,\n"
    "                      else in /tmp/de2drv-UID\n"
    "                      (made mode 0700; refused if it is not yours and 0700)\n"
    "  -i, --name NAME     board name to answer for (default zo2v0; repeatable)\n"
    "      --id WORD       set the device id register (0x400000)\n"
    "      --revision WORD set the revision register (0x400004)\n"
    "      --desc TEXT     set the description text (at most 112 characters)\n"
    "      --reset         empty the register file first\n"
    "  -h, --help          show this help\n"
    "      --version       show the version\n"
    "\n"
    "The interface or /dev entry must exist for the library to open it, e.g.\n"
    "  ip link add zo2v0 type veth peer name zo2v1   (or: touch /dev/zo2v0)\n"
    "  de2drv -- de2reg info\n"
    "or, without root, in a namespace of one's own:\n"
    "  unshare -rnm sh -c 'mount -t sysfs sysfs /sys &&\n"
    "    ip link add zo2v0 type veth peer name zo2v1 && de2drv -- de2reg info'\n"
    "COMMAND runs with no_new_privs set: set-user-ID bits do not take effect.\n"
    "Requests of COMMAND's children are answered too; de2drv ends when the last\n"
    "process it serves has ended.\n"
    "WORDs are hexadecimal with 0x, decimal otherwise. Register writes into the\n"
    "identification block (0x400000 to 0x400077) are refused (EPERM): set it\n"
    "with --id, --revision and --desc. Addresses that are not a multiple of 4\n"
    "are refused too (EINVAL). Options end at COMMAND.\n"
    "Exit status: COMMAND's (128 + signal if one ended it); 127 when COMMAND\n"
    "cannot be started under the driver; 1 when the register file cannot be\n"
    "prepared or is refused; 2 for a bad command line.\n";

[[noreturn]] void bad_usage(const std::string &message) {
  usage_fault("de2drv", message);
}

uint32_t word_argument(const char *option, const char *text) {
  uint32_t value;
  if (!parse_word(text, &value)) {
    bad_usage(std::string("bad ") + option + " value: " + text);
  }
  return value;
}

// The user's id as the namespace above this one sees it. Inside a user
// namespace of one's own (unshare -r) getuid() is 0, so a default directory
// named by it would be root's /tmp/de2drv-0, which the user is refused.
uid_t outer_uid() {
  uid_t uid = getuid();
  FILE *map = fopen("/proc/self/uid_map", "re");
  if (map == nullptr) {
    return uid;
  }
  // Lines "INSIDE OUTSIDE COUNT"; the initial namespace maps 0 to 0 for all.
  unsigned long inside, outside, count;
  while (fscanf(map, "%lu %lu %lu", &inside, &outside, &count) == 3) {
    if (uid >= inside && uid - inside < count) {
      uid = static_cast<uid_t>(outside + (uid - inside));
      break;
    }
  }
  fclose(map);
  return uid;
}

// What the command line asked for. The optional members keep "not given" apart from a given zero
// or empty text: --id 0 writes a zero, while no --id leaves the register as it is.
struct Options {
  std::optional<std::string> file;  ///< -f FILE; none for the default file
  // ParseOptions fills in the board names; register_fd follows in PrepareRegisterFile.
  DriverConfig config;
  std::optional<uint32_t> device_id;
  std::optional<uint32_t> revision;
  std::optional<std::string> description;
  bool reset = false;
  int command_index = 0;  ///< first argument of COMMAND; argc when none
};

Options parse_options(int argc, char *argv[]) {
  enum { kId = 256, kRevision, kDesc, kReset, kVersion };
  static const struct option kLong[] = {
      {"file", required_argument, nullptr, 'f'},
      {"name", required_argument, nullptr, 'i'},
      {"id", required_argument, nullptr, kId},
      {"revision", required_argument, nullptr, kRevision},
      {"desc", required_argument, nullptr, kDesc},
      {"reset", no_argument, nullptr, kReset},
      {"help", no_argument, nullptr, 'h'},
      {"version", no_argument, nullptr, kVersion},
      {nullptr, 0, nullptr, 0},
  };
  Options opts;
  opterr = 0;
  int c;
  // '+': options end at COMMAND, whose own options are its business.
  for (int at = optind; (c = getopt_long(argc, argv, "+:f:i:h", kLong, nullptr)) != -1;
       at = optind) {
    switch (c) {
      case 'f':
        if (optarg[0] == '\0') {
          bad_usage("empty register file name");
        }
        opts.file = optarg;
        break;
      case 'i':
        if (strlen(optarg) > 16 || optarg[0] == '\0' || strchr(optarg, '/') != nullptr ||
            strcmp(optarg, ".") == 0 || strcmp(optarg, "..") == 0) {
          bad_usage(std::string("bad board name: \"") + optarg + "\"");
        }
        opts.config.board_names.push_back(optarg);
        break;
      case kId:
        opts.device_id = word_argument("--id", optarg);
        break;
      case kRevision:
        opts.revision = word_argument("--revision", optarg);
        break;
      case kDesc:
        if (strlen(optarg) > kDescriptionBytes) {
          bad_usage("description longer than 112 characters");
        }
        opts.description = optarg;
        break;
      case kReset:
        opts.reset = true;
        break;
      case 'h':
        fputs(kUsage, stdout);
        exit(0);
      case kVersion:
        print_version("de2drv");
        exit(0);
      default:  // '?' or ':'
        refuse_option("de2drv", c, argv[at], kLong);
    }
  }
  if (opts.config.board_names.empty()) {
    opts.config.board_names.push_back("zo2v0");
  }
  opts.command_index = optind;
  return opts;
}

// Opens the register file named with -f, or the default one, and refuses
// anything that is not a regular file of the running user's own. On refusal
// *path names what was refused.
int open_chosen_register_file(const Options &opts, std::string *path, std::string *why) {
  if (opts.file) {
    *path = *opts.file;
    return open_register_file(AT_FDCWD, opts.file->c_str(), geteuid(), why);
  }
  Refused refused;
  int fd = open_default_register_file(getenv("XDG_RUNTIME_DIR"), outer_uid(), geteuid(), path, why,
                                      &refused);
  if (refused == Refused::kDirectory) {
    *why += "; remove it, or name a register file with -f";
  }
  return fd;
}

// Opens the register file and gives it the identification block asked for:
// the default block when the file is new or reset, then the options on top.
bool prepare_register_file(Options &opts) {
  std::string path, why;
  int fd = open_chosen_register_file(opts, &path, &why);
  if (fd < 0) {
    fprintf(stderr, "de2drv: %s: refused: %s\n", path.c_str(), why.c_str());
    return false;
  }
  int rc = 0;
  if (opts.reset && ftruncate(fd, 0) != 0) {
    rc = -errno;
  }
  struct stat st;
  if (rc == 0 && fstat(fd, &st) != 0) {
    rc = -errno;
  }
  if (rc == 0 && st.st_size == 0) {
    rc = write_identification(fd, default_identification());
  }
  if (rc == 0 && opts.device_id) {
    rc = write_register(fd, kIdBlockFirst, *opts.device_id);
  }
  if (rc == 0 && opts.revision) {
    rc = write_register(fd, kIdBlockFirst + 4, *opts.revision);
  }
  if (rc == 0 && opts.description) {
    rc = write_description(fd, *opts.description);
  }
  if (rc != 0) {
    fprintf(stderr, "de2drv: %s: %s\n", path.c_str(), strerror(-rc));
    close(fd);
    return false;
  }
  opts.config.register_fd = fd;
  return true;
}

}  // namespace

int main(int argc, char *argv[]) {
  Options opts = parse_options(argc, argv);
  if (!prepare_register_file(opts)) {
    return 1;
  }
  if (opts.command_index >= argc) {
    return 0;
  }
  int status = run_under_driver(opts.config, argv + opts.command_index);
  return status < 0 ? 1 : status;
}
