// readReg / writeReg: one register request to the board driver.
#include "da2vidu/da2vidu.hpp"
#include "da2vidu/device_name.hpp"

#include <net/if.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>

namespace {

// A network interface gets the record through ifr_data of a request naming
// the interface; a /dev device gets the record itself.
//
//   network interface:  ioctl(fd, code, &ifr)
//     struct ifreq                          de2_reg_request
//     +-------------------+----------+      +---------+-------+
//     | ifr_name[16]      | ifr_data |----->| address | value |
//     | (zero-filled)     | (union)  |      +---------+-------+
//     +-------------------+----------+
//   /dev device:        ioctl(fd, code, &request)
int register_request(de2_handle *handle, unsigned long code, de2_reg_request *request) {
  int rc;
  if (handle->is_netdev) {
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    de2_fill_ifr_name(&ifr, handle->name);
    ifr.ifr_data = reinterpret_cast<char *>(request);
    rc = ioctl(handle->fd, code, &ifr);
  } else {
    rc = ioctl(handle->fd, code, request);
  }
  if (rc != 0) {
    perror("sendpacket: ioctl failed");
    return -1;
  }
  return 0;
}

}  // namespace

int readReg(de2_handle *handle, uint32_t address, uint32_t *value) {
  de2_reg_request request = {address, 0};
  if (register_request(handle, DE2_REG_READ, &request) != 0) {
    return -1;
  }
  *value = request.value;
  return 0;
}

int writeReg(de2_handle *handle, uint32_t address, uint32_t value) {
  de2_reg_request request = {address, value};
  return register_request(handle, DE2_REG_WRITE, &request);
}
