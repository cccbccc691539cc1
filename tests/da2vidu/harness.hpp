// Fixtures of the register-library end-to-end tests that belong to this
// area: /dev entries and de2drv's register file. Running programs, private
// network namespaces and program paths come from testkit.
#pragma once

#include <string>

#include "tests/support/testkit.hpp"

/// A plain file /dev/NAME for as long as the test needs it (root only).
class DevFile {
 public:
  explicit DevFile(const std::string &name);
  ~DevFile();
  DevFile(const DevFile &) = delete;
  DevFile &operator=(const DevFile &) = delete;
  bool ok() const { return ok_; }
  const std::string &name() const { return name_; }

 private:
  std::string name_;
  bool ok_ = false;
};

/// A register file for de2drv in /tmp, removed at the end. Registers can be
/// put into it and read from it directly: the word at offset A, host order.
class RegisterFile {
 public:
  RegisterFile();
  ~RegisterFile();
  RegisterFile(const RegisterFile &) = delete;
  RegisterFile &operator=(const RegisterFile &) = delete;
  const std::string &path() const { return path_; }
  bool put(unsigned address, unsigned value) const;
  unsigned get(unsigned address) const;  ///< 0 when never written

 private:
  std::string path_;
};
