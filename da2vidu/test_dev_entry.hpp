// A plain file under /dev, named for this test run, for as long as a test
// needs one. Creating it needs root.
#pragma once

#include <string>

class TestDevEntry {
 public:
  /// Creates /dev/<prefix><pid>, holding `contents`. ok() tells if it worked.
  explicit TestDevEntry(const std::string &prefix, const std::string &contents = "");
  ~TestDevEntry();
  TestDevEntry(const TestDevEntry &) = delete;
  TestDevEntry &operator=(const TestDevEntry &) = delete;

  bool ok() const { return ok_; }
  const std::string &name() const { return name_; }  ///< without "/dev/"
  std::string path() const { return "/dev/" + name_; }

 private:
  std::string name_;
  bool ok_ = false;
};
