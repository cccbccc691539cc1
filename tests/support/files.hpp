// Temporary directories and whole-file reads for tests.
#pragma once

#include <string>

namespace testkit {

/// A private directory PARENT/PREFIX-PID-XXXXXX (PARENT default /tmp, mode
/// 0700), removed with its contents at the end unless kept. Throws
/// std::runtime_error when it cannot be made.
class TempDir {
 public:
  explicit TempDir(const std::string &prefix = "qm-test", const std::string &parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::string &path() const { return path_; }
  /// PATH/NAME.
  std::string file(const std::string &name) const { return path_ + "/" + name; }
  /// Leaves the directory in place at the end, to look at afterwards.
  void keep() { keep_ = true; }

 private:
  std::string path_;
  bool keep_ = false;
};

/// The whole of a file as bytes; "" when it cannot be read.
std::string read_file(const std::string &path);

}  // namespace testkit
