// check_iface: is a board name a network interface or a device under /dev?
#include "da2vidu/da2vidu.hpp"
#include "da2vidu/device_name.hpp"

#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

namespace {

// Any kind of file counts: a device node, a link, a directory, a plain file.
bool path_exists(const char *dir, const char *name) {
  char path[64];  // the longest directory plus a 16-character name fits
  struct stat st;
  return de2_join_path(path, sizeof path, dir, name) && stat(path, &st) == 0;
}

}  // namespace

int check_iface(de2_handle *handle) {
  const char *name = handle->name;
  if (strlen(name) > kDe2MaxNameLen) {
    fprintf(stderr, "Interface name is too long: %s\n", name);
    return -1;
  }
  // The name is appended to a directory, so it must stay below it:
  // "/dev/" + "../etc/x" would otherwise reach outside /dev. A path below
  // /dev is fine ("net/tun").
  if (!de2_is_path_below(name)) {
    fprintf(stderr, "Can't find device: %s\n", name);
    return -1;
  }
  // A network interface wins over a /dev entry of the same name. An
  // interface name never holds a '/', so a path is only looked for under
  // /dev: "lo/address" names a file of interface lo, not an interface.
  if (de2_is_single_file_name(name) && path_exists("/sys/class/net/", name)) {
    fprintf(stderr, "Found net device: %s\n", name);
    handle->is_netdev = 1;
    return 0;
  }
  if (path_exists("/dev/", name)) {
    fprintf(stderr, "Found dev device: %s\n", name);
    handle->is_netdev = 0;
    return 0;
  }
  fprintf(stderr, "Can't find device: %s\n", name);
  return -1;
}
