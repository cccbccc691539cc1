// --version of our tools: one line in the GNU form "PROGRAM (PACKAGE) VERSION".
#pragma once

#include <stdio.h>

#ifndef QM_VERSION
#error "QM_VERSION comes from the build (tool_cli's compile definitions)"
#endif

/// Prints the version line of `program` on standard output.
inline void print_version(const char *program) {
  printf("%s (quemon-platform) %s\n", program, QM_VERSION);
}
