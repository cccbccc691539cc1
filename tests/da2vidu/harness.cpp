/*
 * Ties /dev entries and register files to object lifetimes, and opens the register file anew for
 * each access, so no descriptor is held between calls.
 */
#include "tests/da2vidu/harness.hpp"

#include <fcntl.h>
#include <unistd.h>

DevFile::DevFile(const std::string &name) : name_(name) {
  // O_EXCL makes an existing entry fail here, so the destructor never unlinks a device this object
  // did not create.
  int fd = open(("/dev/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ok_ = fd >= 0;
  if (ok_) close(fd);
}

DevFile::~DevFile() {
  if (ok_) unlink(("/dev/" + name_).c_str());
}

RegisterFile::RegisterFile() : path_("/tmp/" + testkit::unique_name("de2regs") + ".regs") {}

RegisterFile::~RegisterFile() {
  unlink(path_.c_str());
}

bool RegisterFile::put(unsigned address, unsigned value) const {
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Without O_TRUNC other registers survive; a gap before the address reads as zeros.
  bool ok = pwrite(fd, &value, sizeof value, address) == sizeof value;
  close(fd);
  return ok;
}

unsigned RegisterFile::get(unsigned address) const {
  unsigned value = 0;
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // A read at or past the end of the file comes back short and yields 0.
  if (pread(fd, &value, sizeof value, address) != sizeof value) value = 0;
  close(fd);
  return value;
}
