// softcpu-run: calls one routine of a linked soft-processor image on the
// model and prints its result and the number of instructions it executed.
#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "lib/cli/numbers.hpp"
#include "lib/softcpu-model/softcpu.hpp"

namespace {

const char kUsage[] =
    "Usage: softcpu-run [OPTION]... IMAGE ROUTINE [ARG]...\n"
    "Call ROUTINE of the linked soft-processor image IMAGE on the model with up\n"
    "to four 32-bit arguments (decimal, negative, or 0x hexadecimal) and print\n"
    "its result and the number of instructions it executed.\n"
    "\n"
    "  -s, --allow-sll2        allow `sll rd, rt, 2` (the _wsll build)\n"
    "  -t, --tid=N             thread identifier held in k0 (default 0)\n"
    "  -d, --delay-word=N      value loaded from the delay word (default 0)\n"
    "  -m, --max-instructions=N  stop the call after N instructions (1 or more)\n"
    "  -r, --registers         also print the registers the call changed\n"
    "  -h, --help              show this help and exit\n"
    "\n"
    "Exit status: 0 when the routine returned, 1 when it faulted or the image\n"
    "could not be loaded, 2 on a bad command line.\n";

int usage_error(const std::string &message) {
  fprintf(stderr, "softcpu-run: %s\nTry 'softcpu-run --help' for more information.\n",
          message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char **argv) {
  softcpu::Rules rules;
  uint32_t tid = 0, delay = 0, max = 200'000'000;
  bool show_registers = false;
  static const option kOptions[] = {
      {"allow-sll2", no_argument, nullptr, 's'},
      {"tid", required_argument, nullptr, 't'},
      {"delay-word", required_argument, nullptr, 'd'},
      {"max-instructions", required_argument, nullptr, 'm'},
      {"registers", no_argument, nullptr, 'r'},
      {"help", no_argument, nullptr, 'h'},
      {nullptr, 0, nullptr, 0}};
  opterr = 0;
  for (int c; (c = getopt_long(argc, argv, "+st:d:m:rh", kOptions, nullptr)) != -1;) {
    switch (c) {
      case 's': rules.allow_sll2 = true; break;
      case 't':
        if (!parse_word(optarg, &tid)) return usage_error(std::string("bad thread identifier: ") + optarg);
        break;
      case 'd':
        if (!parse_word(optarg, &delay)) return usage_error(std::string("bad delay word: ") + optarg);
        break;
      case 'm':
        if (!parse_word(optarg, &max) || max == 0)
          return usage_error(std::string("bad instruction limit: ") + optarg);
        break;
      case 'r': show_registers = true; break;
      case 'h': fputs(kUsage, stdout); return 0;
      default:
        return usage_error(optopt ? std::string("unknown option -") + char(optopt)
                                  : std::string("unknown option ") + argv[optind - 1]);
    }
  }
  if (argc - optind < 2) return usage_error("expected IMAGE and ROUTINE");
  const char *image_path = argv[optind], *routine = argv[optind + 1];
  std::vector<uint32_t> args;
  for (int i = optind + 2; i < argc; ++i) {
    uint32_t v;
    if (!parse_signed_word(argv[i], &v)) return usage_error(std::string("bad argument: ") + argv[i]);
    args.push_back(v);
  }
  if (args.size() > 4) return usage_error("at most 4 arguments");

  softcpu::Image image;
  std::string err;
  if (softcpu::load_image(image_path, image, err) != 0) {
    fprintf(stderr, "softcpu-run: %s\n", err.c_str());
    return 1;
  }
  softcpu::Machine machine(image);
  machine.set_recording(false);
  machine.set_delay_word(delay);
  const int t = machine.add_thread(tid);
  if (machine.start_call(t, routine, args, machine.stack_top(t), rules, err) != 0) {
    fprintf(stderr, "softcpu-run: %s\n", err.c_str());
    return 1;
  }
  const softcpu::CallResult r = machine.run(t, max);
  if (r.state != softcpu::State::Returned) {
    fprintf(stderr, "softcpu-run: %s (after %llu instructions)\n", r.error.c_str(),
            static_cast<unsigned long long>(r.instructions));
    return 1;
  }
  printf("result 0x%08x %d\n", r.value, static_cast<int32_t>(r.value));
  printf("instructions %llu\n", static_cast<unsigned long long>(r.instructions));
  if (show_registers)
    for (const softcpu::RegChange &c : r.changed)
      printf("changed %s 0x%08x -> 0x%08x\n", softcpu::reg_name(c.reg), c.before, c.after);
  return 0;
}
