// Test support for the quemon end-to-end tests: running programs with their
// output streams collected, and writing small capture files.
#pragma once

#include <pcap/pcap.h>
#include <stdint.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct RunResult {
  int status = -1;  ///< exit status, or 128 + signal number
  std::string out;  ///< standard output (empty when it went to a file)
  std::string err;  ///< standard error
};

/// A running child whose standard output and error are collected (or whose
/// standard output goes to a file), read by a thread so the child never
/// blocks on a full pipe.
class Process {
public:
  /// Starts argv[0] (a path) with argv. stdout_path: file for standard
  /// output instead of a pipe (created, truncated).
  explicit Process(const std::vector<std::string> &argv, const std::string &stdout_path = "");
  ~Process();
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  pid_t pid() const { return pid_; }
  /// Sends sig to the child.
  void signal(int sig) const;
  /// Text on standard error so far (safe while running).
  std::string errSoFar();
  /// Text on standard output so far, when it goes to a pipe.
  std::string outSoFar();
  /// Waits for the end of the child and of its output.
  RunResult wait();
  /// Waits at most seconds; returns false (child still running) on timeout.
  bool waitFor(double seconds, RunResult *result);

private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::thread reader_;
  std::string out_;
  std::string err_;
  std::mutex lock_;
  bool done_ = false;
  RunResult result_;
};

/// Runs argv to its end.
RunResult runProgram(const std::vector<std::string> &argv);

/// build/bin/NAME of the build under test.
std::string programPath(const char *name);

/// One frame of a capture file: bytes as captured and its wire length.
struct CapturedFrame {
  std::vector<uint8_t> bytes;
  uint32_t wire_len;
};

/// Writes an Ethernet capture file with the frames, 1 ms apart.
void writeCapture(const std::string &path, const std::vector<CapturedFrame> &frames);

/// A private temporary directory, removed with its contents at the end.
class TempDir {
public:
  TempDir();
  ~TempDir();
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
  std::string path_;
};

/// Reads a whole file.
std::string readFile(const std::string &path);

/// A private network namespace named for this test run, deleted at the end.
class NetNamespace {
public:
  /// Creates PREFIX-PID-N; throws when that fails.
  explicit NetNamespace(const std::string &prefix);
  ~NetNamespace();
  const std::string &name() const { return name_; }
  /// argv run inside the namespace (ip netns exec NAME argv...).
  std::vector<std::string> inside(const std::vector<std::string> &argv) const;
  /// Runs argv inside and returns its exit status.
  int run(const std::vector<std::string> &argv) const;

private:
  std::string name_;
};

/// Path of a program on the usual system directories, or "".
std::string systemProgram(const char *name);

/// Seconds on the monotonic clock.
double monotonicSeconds();
