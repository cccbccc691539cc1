/*
 * Keeps a file on disk for the object's lifetime: written by the constructor, unlinked by the
 * destructor.
 */
#include "da2vidu/test_dev_entry.hpp"

#include <fcntl.h>
#include <unistd.h>

TestDevEntry::TestDevEntry(const std::string &prefix, const std::string &contents)
    : name_(prefix + std::to_string(getpid())) {
  // O_EXCL makes an existing entry fail, not be overwritten.
  int fd = open(path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    return;
  }
  ok_ = write(fd, contents.data(), contents.size()) == static_cast<ssize_t>(contents.size());
  close(fd);
}

TestDevEntry::~TestDevEntry() {
  unlink(path().c_str());
}
