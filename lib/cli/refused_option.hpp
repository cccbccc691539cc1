// Naming the option that getopt_long refused, for our tools' one-line
// usage errors.
#pragma once

#include <getopt.h>
#include <string.h>

#include <string>

/// The refused option as the user wrote it: a long option whole, a short
/// one by its letter. `arg` is the argument getopt_long was reading, which
/// for a letter inside a group such as -xh is not argv[optind - 1]: keep
/// `int at = optind` before each call and pass argv[at].
inline std::string refused_option(const char *arg) {
  if (strncmp(arg, "--", 2) == 0) {
    return arg;
  }
  return std::string("-") + static_cast<char>(optopt);
}
