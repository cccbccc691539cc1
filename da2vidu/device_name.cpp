#include "da2vidu/device_name.hpp"

#include <errno.h>
#include <stdio.h>
#include <string.h>

bool de2_is_single_file_name(const char *name) {
  return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         strchr(name, '/') == nullptr;
}

bool de2_is_path_below(const char *name) {
  // Component by component: an empty one (a '/' in front, at the end or
  // doubled) or a "." adds nothing, and a ".." could climb out.
  const char *start = name;
  for (;;) {
    const char *end = strchrnul(start, '/');
    const size_t length = static_cast<size_t>(end - start);
    if (length == 0 || (length == 1 && start[0] == '.') ||
        (length == 2 && start[0] == '.' && start[1] == '.')) {
      return false;
    }
    if (*end == '\0') {
      return true;
    }
    start = end + 1;
  }
}

bool de2_join_path(char *out, size_t size, const char *dir, const char *name) {
  int n = snprintf(out, size, "%s%s", dir, name);
  // snprintf returns the length without the terminating zero, so n equal to size is already one
  // byte too long.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    errno = ENAMETOOLONG;
    return false;
  }
  return true;
}

void de2_fill_ifr_name(struct ifreq *ifr, const char *name) {
  static_assert(sizeof ifr->ifr_name == kDe2MaxNameLen);
  memset(ifr->ifr_name, 0, sizeof ifr->ifr_name);
  memcpy(ifr->ifr_name, name, strnlen(name, sizeof ifr->ifr_name));
}
