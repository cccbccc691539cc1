/*
 * Checks a request's alignment, then its code, then write protection, before one register transfer
 * whose failures become -EIO.
 */
#include "tools/de2drv/register_requests.hpp"

#include "tools/de2drv/register_file.hpp"

#include <errno.h>

int answer_register_request(int fd, unsigned long code, de2_reg_request *request) {
  if (request->address % 4 != 0) {
    return -EINVAL;
  }
  if (code == DE2_REG_READ) {
    return read_register(fd, request->address, &request->value) == 0 ? 0 : -EIO;
  }
  if (code != DE2_REG_WRITE) {
    return -EINVAL;
  }
  // kIdBlockEnd is exclusive: a write to 0x400074 is refused, one to 0x400078 is stored.
  if (request->address >= kIdBlockFirst && request->address < kIdBlockEnd) {
    return -EPERM;
  }
  return write_register(fd, request->address, request->value) == 0 ? 0 : -EIO;
}
