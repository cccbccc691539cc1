// Running a program from a test: its standard streams collected (or sent to
// files), input fed to it, an environment, a working directory and a time
// limit, and waiting for it or for something it prints.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace testkit {

struct RunResult {
  int status = -1;         ///< exit status, or 128 + signal number
  std::string out;         ///< standard output (empty when it went to a file)
  std::string err;         ///< standard error (empty when it went to a file)
  bool timed_out = false;  ///< killed by run_program's time limit
  double seconds = 0;      ///< wall-clock time from start to end
  long max_rss_kib = 0;    ///< peak resident set of the child, in KiB
};

struct RunOptions {
  /// Written to standard input, which is then closed; without it standard
  /// input is /dev/null.
  std::optional<std::string> stdin_data;
  /// Standard output into this file (created, truncated) instead of collected.
  std::string stdout_path;
  /// Standard error into this file (created, truncated) instead of collected.
  std::string stderr_path;
  /// Standard error into the same pipe or file as standard output (2>&1), so
  /// the two stay in the order written.
  bool stderr_to_stdout = false;
  /// NAME=VALUE entries set on top of this process's environment.
  std::vector<std::string> env;
  /// The child's working directory; "" keeps this process's.
  std::string cwd;
  /// run_program only: after this many seconds (when > 0) the child is killed
  /// with SIGKILL and the result says timed_out.
  double timeout_seconds = 0;
};

/// A running child whose standard output and error are collected by a
/// thread, so the child never blocks on a full pipe and the text is readable
/// while it runs. argv[0] is a path, or a name looked up in PATH. A program
/// that cannot be started ends at once with status 127 and a line on err, as
/// from a shell. The child starts with no signal blocked or ignored.
/// Destroying a Process whose child still runs kills it (SIGKILL). The
/// output ends, and wait() returns, once every process holding the pipes
/// has closed them: a grandchild left running in the background keeps it
/// waiting.
class Process {
 public:
  explicit Process(const std::vector<std::string> &argv, const RunOptions &options = {});
  ~Process();
  Process(Process &&) noexcept;
  Process &operator=(Process &&) noexcept;
  Process(const Process &) = delete;
  Process &operator=(const Process &) = delete;

  /// The child's process ID; -1 when it could not be started.
  pid_t pid() const;
  /// Sends sig to the child while it has not been waited for.
  void signal(int sig) const;
  /// Text on standard output so far, when it goes to a pipe (safe while running).
  std::string out_so_far() const;
  /// Text on standard error so far, when it goes to a pipe (safe while running).
  std::string err_so_far() const;
  /// Waits for the end of the child and of its output. Can be called again:
  /// it returns the same result.
  RunResult wait();
  /// Waits at most seconds; false (child still running) on timeout,
  /// otherwise true with the result in *result (when not null).
  bool wait_for(double seconds, RunResult *result);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

/// Runs argv to its end (or to options.timeout_seconds).
RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options = {});

/// argv run as user uid and group gid with no supplementary groups, through
/// setpriv (needs root).
std::vector<std::string> as_user(uid_t uid, gid_t gid, const std::vector<std::string> &argv);

/// Calls ready every poll_seconds until it returns true (then true) or
/// seconds have passed (then false).
bool wait_until(double seconds, const std::function<bool()> &ready, double poll_seconds = 0.005);

/// Seconds on the monotonic clock.
double monotonic_seconds();

}  // namespace testkit
