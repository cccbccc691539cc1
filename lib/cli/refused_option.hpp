// Finding the option getopt_long refused, for option_refusal.hpp's refusal.
#pragma once

/// The argument getopt_long was reading when it returned, for a tool that
/// lets options follow operands: getopt_long skips the operands it permutes,
/// so it is the first argument from `at` (optind before the call) on that is
/// an option. Pass it to refuse_option.
inline const char *option_being_read(char **argv, int argc, int at) {
  for (int i = at; i < argc; ++i)
    if (argv[i][0] == '-' && argv[i][1] != '\0') return argv[i];
  return argv[at < argc ? at : argc - 1];
}
