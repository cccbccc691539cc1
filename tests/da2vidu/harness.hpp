// Helpers of the register-library end-to-end tests: running programs with
// their output captured, private network namespaces, program paths.
#pragma once

#include <string>
#include <vector>

struct RunResult {
  int status = -1;  ///< exit status; 128 + signal when a signal ended it
  std::string out;
  std::string err;
};

/// Runs argv (looked up in PATH) and waits for it, collecting both streams.
RunResult RunProgram(const std::vector<std::string> &argv);

/// Where the tests find the programs they run.
std::string TestBinPath(const std::string &program);  ///< build/test-bin/...
std::string BinPath(const std::string &program);      ///< build/bin/...

/// A name unique to this test run: prefix, pid and a running count.
std::string UniqueName(const std::string &prefix);

/// For tests that need root: the reason to skip them, or "" as root.
std::string NeedsRoot();

/// A private network namespace made with `ip netns add`, deleted at the end.
class Netns {
 public:
  Netns();
  ~Netns();
  Netns(const Netns &) = delete;
  Netns &operator=(const Netns &) = delete;

  bool ok() const { return ok_; }
  const std::string &name() const { return name_; }

  /// `ip -n NAME args...`; returns false (and prints why) when it fails.
  bool Ip(const std::vector<std::string> &args) const;
  /// Runs argv inside the namespace (`ip netns exec`), with its own /sys.
  RunResult Exec(const std::vector<std::string> &argv) const;
  /// The interface's index inside the namespace, -1 when it has none.
  int IfIndex(const std::string &interface) const;

 private:
  std::string name_;
  bool ok_ = false;
};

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
  bool Put(unsigned address, unsigned value) const;
  unsigned Get(unsigned address) const;  ///< 0 when never written

 private:
  std::string path_;
};

/// The lines of `text`, each without its newline.
std::vector<std::string> Lines(const std::string &text);
