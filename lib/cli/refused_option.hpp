// Naming the option that getopt_long refused, for our tools' one-line
// usage errors.
#pragma once

#include <getopt.h>
#include <string.h>

#include <string>

/// The refused option as the user wrote it: a long option whole, a short
/// one by its letter. `arg` is the argument
/// getopt_long was reading, which for a letter inside a group such as -xh
/// is not argv[optind - 1]: keep `int at = optind` before each call and
/// pass argv[at].
inline std::string refused_option(const char *arg) {
  if (strncmp(arg, "--", 2) == 0) {
    return arg;
  }
  return std::string("-") + static_cast<char>(optopt);
}

/// The argument getopt_long was reading when it returned, for a tool that
/// lets options follow operands: getopt_long skips the operands it permutes,
/// so it is the first argument from `at` (optind before the call) on that is
/// an option. Pass it to refused_option.
inline const char *option_being_read(char **argv, int argc, int at) {
  for (int i = at; i < argc; ++i)
    if (argv[i][0] == '-' && argv[i][1] != '\0') return argv[i];
  return argv[at < argc ? at : argc - 1];
}

/// When `arg` is a long option that abbreviates two or more of `longopts`
/// (a null-terminated table), the names it could mean, as
/// "--registers, --reset"; empty otherwise. getopt_long reports such an
/// option as '?' with optopt 0, like an unknown one.
inline std::string ambiguous_option_candidates(const char *arg, const option *longopts) {
  if (strncmp(arg, "--", 2) != 0) return "";
  const char *name = arg + 2;
  const char *eq = strchr(name, '=');
  size_t len = eq ? size_t(eq - name) : strlen(name);
  std::string names;
  int matches = 0;
  for (const option *o = longopts; o->name != nullptr; ++o) {
    if (strncmp(o->name, name, len) != 0) continue;
    if (strlen(o->name) == len) return "";  // an exact name is never ambiguous
    names += (matches++ ? ", --" : "--") + std::string(o->name);
  }
  return matches > 1 ? names : "";
}
