// The usage error of our tools: one line naming the fault, then the usage,
// on standard error, and exit status 2.
#pragma once

#include <stdio.h>
#include <stdlib.h>

#include <string>

/// Prints "PROGRAM: MESSAGE", then `usage`, on standard error; exits 2.
[[noreturn]] inline void usage_error(const char *program, const std::string &message,
                                     const char *usage) {
  fprintf(stderr, "%s: %s\n%s", program, message.c_str(), usage);
  exit(2);
}
