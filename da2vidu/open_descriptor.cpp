// openDescriptor / closeDescriptor: the descriptor register requests go to.
#include "da2vidu/da2vidu.hpp"
#include "da2vidu/device_name.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <net/if.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Finds the interface called `name` among the existing ones and leaves its
// name in ifr->ifr_name. The indexes come from the kernel's own list rather
// than from counting up from 1: deleted interfaces leave gaps in the index
// sequence, and a count would stop at the first gap.
bool find_interface_by_index(int fd, const char *name, struct ifreq *ifr) {
  struct if_nameindex *list = if_nameindex();
  if (list == nullptr) {
    return false;
  }
  bool found = false;
  for (struct if_nameindex *entry = list; entry->if_index != 0 && !found; ++entry) {
    memset(ifr, 0, sizeof *ifr);
    ifr->ifr_ifindex = static_cast<int>(entry->if_index);
    if (ioctl(fd, SIOCGIFNAME, ifr) < 0) {
      continue;  // deleted since the list was taken
    }
    char returned[IFNAMSIZ + 1] = {};
    memcpy(returned, ifr->ifr_name, IFNAMSIZ);
    found = strcmp(returned, name) == 0;
  }
  if_freenameindex(list);
  return found;
}

// Without root, SO_BINDTODEVICE is refused; binding to the interface's IPv4
// address ties the socket to it instead.
int bind_to_interface_address(de2_handle *handle) {
  struct ifreq ifr;
  if (!find_interface_by_index(handle->fd, handle->name, &ifr)) {
    fprintf(stderr, "Can't find device: %s\n", handle->name);
    return -1;
  }
  if (ioctl(handle->fd, SIOCGIFADDR, &ifr) < 0) {
    perror("ioctl: calling SIOCGIFADDR");
    fprintf(stderr, "Unable to find IP address for device: %s\n", handle->name);
    fprintf(stderr, "Either run this program as root or ask an administrator\n");
    fprintf(stderr, "to assign an IP address to the device\n");
    return -1;
  }
  struct sockaddr_in local;
  memset(&local, 0, sizeof local);
  local.sin_family = AF_INET;
  local.sin_port = 0;
  memcpy(&local.sin_addr, &reinterpret_cast<struct sockaddr_in *>(&ifr.ifr_addr)->sin_addr,
         sizeof local.sin_addr);
  static_assert(sizeof local == 16);
  if (bind(handle->fd, reinterpret_cast<struct sockaddr *>(&local), sizeof local) == -1) {
    perror("bind: binding");
    return -1;
  }
  return 0;
}

int open_net_device(de2_handle *handle) {
  // Close-on-exec: the register socket is no business of programs we start.
  handle->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle->fd < 0) {
    perror("socket: creating socket");
    return -1;
  }
  if (geteuid() != 0) {
    return bind_to_interface_address(handle);
  }
  struct ifreq ifr;
  memset(&ifr, 0, sizeof ifr);
  de2_fill_ifr_name(&ifr, handle->name);
  if (setsockopt(handle->fd, SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof ifr) < 0) {
    perror("setsockopt: setting SO_BINDTODEVICE");
    return -1;
  }
  return 0;
}

// The device exists already: it is opened for reading and writing, never
// created and never truncated, and not handed on across exec.
int open_dev_device(de2_handle *handle) {
  char path[PATH_MAX];
  handle->fd = -1;
  if (!de2_is_path_below(handle->name)) {
    errno = EINVAL;  // would name something outside /dev
  } else if (de2_join_path(path, sizeof path, "/dev/", handle->name)) {
    handle->fd = open(path, O_RDWR | O_CLOEXEC);
  }
  if (handle->fd < 0) {
    perror("fileno: creating descriptor");
    return -1;
  }
  return 0;
}

}  // namespace

int openDescriptor(de2_handle *handle) {
  return handle->is_netdev ? open_net_device(handle) : open_dev_device(handle);
}

int closeDescriptor(de2_handle *handle) {
  close(handle->fd);
  return 0;
}
