// softcpu-run: calls one routine of a linked soft-processor image on the
// model and prints its result and the number of instructions it executed.
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib/cli/numbers.hpp"
#include "lib/cli/option_refusal.hpp"
#include "lib/cli/version.hpp"
#include "lib/softcpu-model/softcpu.hpp"

namespace {

// The default limit named here is the initial value of `max` in main, and the bound of four
// arguments is checked there too; a change to either has to be made in both places.
const char kUsage[] =
    "Usage: softcpu-run [OPTION]... IMAGE ROUTINE [ARG]...\n"
    "Call ROUTINE of the linked soft-processor image IMAGE on the model with up\n"
    "to four 32-bit arguments (decimal, negative, or 0x hexadecimal) and print\n"
    "its result and the number of instructions it executed.  Options may come\n"
    "before or after IMAGE and ROUTINE; an argument such as -8 or -0x10 is a\n"
    "number, not an option.\n"
    "\n"
    "      --allow-sll2          allow `sll rd, rt, 2` in the code of ROUTINE's\n"
    "                            module (the _wsll build)\n"
    "  -t, --tid=N               thread identifier held in k0 (default 0)\n"
    "  -d, --delay-word=N        value loaded from the delay word (default 0)\n"
    "  -n, --max-instructions=N  stop the call after N instructions (decimal, 1 to\n"
    "                            18446744073709551615; default 200000000)\n"
    "  -v, --registers           also print the registers (and HI, LO) the call\n"
    "                            changed\n"
    "  -h, --help                show this help and exit\n"
    "      --version             show the version and exit\n"
    "\n"
    "Exit status: 0 when the routine returned, 1 when it faulted or the image\n"
    "could not be loaded, 2 on a bad command line.\n";

// Declared int so that main can write `return usage_error(...)`. It has no return statement of its
// own and so relies on usage_fault not coming back.
int usage_error(const std::string &message) {
  usage_fault("softcpu-run", message);
}

// Returned by getopt_long for the options that have no letter.
enum LongOnly { kAllowSll2 = 256, kVersion };

// A null flag pointer makes getopt_long return the last field, so a long option and its letter
// reach the same case. The row of zeros ends the table.
const option kOptions[] = {{"allow-sll2", no_argument, nullptr, kAllowSll2},
                           {"tid", required_argument, nullptr, 't'},
                           {"delay-word", required_argument, nullptr, 'd'},
                           {"max-instructions", required_argument, nullptr, 'n'},
                           {"registers", no_argument, nullptr, 'v'},
                           {"help", no_argument, nullptr, 'h'},
                           {"version", no_argument, nullptr, kVersion},
                           {nullptr, 0, nullptr, 0}};

// A word that starts with '-' and still is an operand: a negative routine
// argument such as -8 or -0x10.
bool is_negative_number(const char *arg) {
  uint32_t ignored;
  // The sign is tested as well because parse_signed_word also takes numbers without one.
  return arg[0] == '-' && parse_signed_word(arg, &ignored);
}

}  // namespace

int main(int argc, char **argv) {
  softcpu::Rules rules;
  uint32_t tid = 0, delay = 0;
  uint64_t max = 200'000'000;
  bool show_registers = false;
  std::vector<const char *> operands;

  // Options anywhere among the operands, as GNU getopt_long permutes them,
  // but a negative number is an operand: each word is looked at here first
  // and only an option is handed to getopt_long (in order mode, "+").
  opterr = 0;
  // optind is the one cursor for both the loop and getopt_long. Operands are stepped over by hand,
  // while getopt_long moves it past an option and its value: `-t 5` at word 1 leaves it at 3.
  optind = 1;
  while (optind < argc) {
    // Kept because getopt_long moves optind, and a refusal has to name the word it began with. For
    // joined letters such as -vh, optind stays on the word until its last letter, so the loop
    // comes back to the same word in between.
    const int at = optind;
    const char *arg = argv[at];
    if (strcmp(arg, "--") == 0) {
      // Everything after "--" is an operand even if it looks like an option; the "--" itself is
      // dropped.
      for (int i = at + 1; i < argc; ++i) operands.push_back(argv[i]);
      break;
    }
    // A lone "-" is an operand, and so is an empty word, whose first character is not '-'.
    if (arg[0] != '-' || arg[1] == 0 || is_negative_number(arg)) {
      operands.push_back(arg);
      ++optind;
      continue;
    }
    // The "+" stops getopt_long from reordering argv, which would move words under this loop. The
    // ":" makes a missing value come back as ':' instead of '?', so the two can be reported
    // differently.
    const int c = getopt_long(argc, argv, "+:t:d:n:vh", kOptions, nullptr);
    switch (c) {
      case kAllowSll2:
        rules.allow_sll2 = true;
        break;
      case 't':
        if (!parse_word(optarg, &tid))
          return usage_error(std::string("bad thread identifier: ") + optarg);
        break;
      case 'd':
        if (!parse_word(optarg, &delay))
          return usage_error(std::string("bad delay word: ") + optarg);
        break;
      case 'n':
        // Zero fits the range that parse_uint checks, so it is refused separately.
        if (!parse_uint(optarg, UINT64_MAX, &max) || max == 0)
          return usage_error(std::string("bad instruction limit '") + optarg +
                             "' (1 to 18446744073709551615)");
        break;
      case 'v':
        show_registers = true;
        break;
      // Acts as soon as it is met: later words are not looked at and missing operands do not
      // matter.
      case 'h':
        fputs(kUsage, stdout);
        return 0;
      case kVersion:
        print_version("softcpu-run");
        return 0;
      case -1:  // not expected: every word that is no option is taken above
        // Takes the word anyway, so that optind moves and the loop cannot stay on it for ever.
        if (optind < argc) operands.push_back(argv[optind++]);
        break;
      default:  // '?' or ':'
        refuse_option("softcpu-run", c, argv[at], kOptions);
    }
  }
  if (operands.size() < 2) return usage_error("expected IMAGE and ROUTINE");
  const char *image_path = operands[0], *routine = operands[1];
  std::vector<uint32_t> args;
  for (size_t i = 2; i < operands.size(); ++i) {
    uint32_t v;
    // Negative values become their 32-bit two's complement: -8 is passed as 0xfffffff8.
    if (!parse_signed_word(operands[i], &v))
      return usage_error(std::string("bad argument: ") + operands[i]);
    args.push_back(v);
  }
  // Comes after the parsing, so a malformed argument is reported before an excess of them.
  if (args.size() > 4) return usage_error("at most 4 arguments");

  softcpu::Image image;
  std::string err;
  // From here on failures exit with 1, not 2: the command line was well formed.
  if (softcpu::load_image(image_path, image, err) != 0) {
    fprintf(stderr, "softcpu-run: %s\n", err.c_str());
    return 1;
  }
  softcpu::Machine machine(image);
  machine.set_recording(false);
  machine.set_delay_word(delay);
  // `t` is the machine's own handle for the thread, used in the calls below; `tid` is the value
  // the routine sees. The thread has to exist before stack_top can be asked for its stack.
  const int t = machine.add_thread(tid);
  // Only prepares the call; no instruction executes until run.
  if (machine.start_call(t, routine, args, machine.stack_top(t), rules, err) != 0) {
    fprintf(stderr, "softcpu-run: %s\n", err.c_str());
    return 1;
  }
  // `max` bounds a routine that would loop for ever. Any end other than a return, the limit
  // included, is reported on standard error with the count so far, and nothing goes to standard
  // output.
  const softcpu::CallResult r = machine.run(t, max);
  if (r.state != softcpu::State::kReturned) {
    // A refused sll by 2 without the option is most likely a _wsll routine.
    const char *hint =
        r.refused_sll2 && !rules.allow_sll2 ? "; the _wsll build needs --allow-sll2" : "";
    fprintf(stderr, "softcpu-run: %s (after %llu instructions)%s\n", r.error.c_str(),
            static_cast<unsigned long long>(r.instructions), hint);
    return 1;
  }
  // The same 32 bits twice, unsigned in hexadecimal and signed in decimal: 0xfffffff8 is followed
  // by -8.
  printf("result 0x%08x %d\n", r.value, static_cast<int32_t>(r.value));
  printf("instructions %llu\n", static_cast<unsigned long long>(r.instructions));
  if (show_registers)
    for (const softcpu::RegChange &c : r.changed)
      printf("changed %s 0x%08x -> 0x%08x\n", softcpu::reg_name(c.reg), c.before, c.after);
  return 0;
}
