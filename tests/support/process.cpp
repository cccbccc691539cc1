#include "tests/support/process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "tests/support/environment.hpp"

extern char **environ;

namespace testkit {

// Kept on the heap so that its address survives a move of the Process: the pump thread holds a
// reference to it.
struct Process::State {
  pid_t pid = -1;
  double start = 0;
  // Parent ends of the pipes; -1 where the stream goes elsewhere.
  int in_fd = -1;
  int out_fd = -1;
  int err_fd = -1;
  std::string in_data;
  std::thread pump;
  // Guards out and err, which the pump appends to while outSoFar() and errSoFar() copy them.
  mutable std::mutex lock;
  std::string out;
  std::string err;
  // True once the child has been reaped or never started. The pid must not be signalled after
  // that, as the system may give it to another process.
  bool done = false;
  RunResult result;

  void pump_streams();
  /// status: as from wait4, or -1 when the child could not be reaped.
  void finish(int status, const struct rusage &usage);
};

namespace {

// Skips ends that are -1, so it also suits pipes that were never made.
void close_both(int fds[2]) {
  for (int k = 0; k < 2; ++k) {
    if (fds[k] >= 0) {
      close(fds[k]);
      fds[k] = -1;
    }
  }
}

// This process's environment with the NAME=VALUE entries of extra set on top.
std::vector<std::string> merged_environment(const std::vector<std::string> &extra) {
  std::vector<std::string> env;
  for (char **e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    // The "=" stays in the name, so an extra entry HOME=/x replaces HOME=/root but leaves
    // HOMEPAGE=y alone.
    const std::string name = entry.substr(0, entry.find('=') + 1);
    bool replaced = false;
    for (const std::string &x : extra) {
      replaced = replaced || x.compare(0, name.size(), name) == 0;
    }
    if (!replaced) {
      env.push_back(entry);
    }
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

// The pointers lead into the strings, which must stay alive and unchanged until the spawn is over.
// The closing null marks the end of the list for exec.
std::vector<char *> pointers(const std::vector<std::string> &strings) {
  std::vector<char *> p;
  for (const std::string &s : strings) {
    p.push_back(const_cast<char *>(s.c_str()));
  }
  p.push_back(nullptr);
  return p;
}

}  // namespace

// Moves the bytes between the pipes and the strings until every pipe is
// closed. SIGPIPE is blocked on this thread, so a child that exits without
// reading its input turns the write into EPIPE instead of killing the test.
void Process::State::pump_streams() {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  size_t written = 0;
  // poll skips entries with a negative descriptor and sets their revents to 0, so a stream that is
  // absent or finished needs no special case.
  struct pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {in_fd, POLLOUT, 0}};
  for (;;) {
    int open_fds = 0;
    for (const struct pollfd &f : fds) {
      open_fds += f.fd >= 0;
    }
    if (open_fds == 0) {
      break;
    }
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    for (int k = 0; k < 2; ++k) {
      // Tests for any event, not just POLLIN: a closed pipe may report POLLHUP alone, and the read
      // is what then finds the end of the stream.
      if (fds[k].fd < 0 || fds[k].revents == 0) {
        continue;
      }
      char chunk[65536];
      const ssize_t n = read(fds[k].fd, chunk, sizeof chunk);
      if (n > 0) {
        // Taken after the read, so that callers of outSoFar() are not held up by it.
        std::lock_guard<std::mutex> hold(lock);
        (k == 0 ? out : err).append(chunk, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        close(fds[k].fd);
        fds[k].fd = -1;
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      // Continues where the last partial write stopped. With empty input nothing is written,
      // written already equals the size 0, and the pipe is closed at once, giving the child end of
      // file.
      const ssize_t n = write(fds[2].fd, in_data.data() + written, in_data.size() - written);
      if (n > 0) {
        written += static_cast<size_t>(n);
      }
      const bool failed = n < 0 && errno != EINTR && errno != EAGAIN;
      if (failed || written == in_data.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
      if (failed && errno == EPIPE) {
        // A zero timeout takes the pending signal without waiting for one.
        const struct timespec now = {0, 0};
        sigtimedwait(&pipe_signal, nullptr, &now);  // the SIGPIPE the write raised
      }
    }
  }
}

void Process::State::finish(int status, const struct rusage &usage) {
  if (pump.joinable()) {
    pump.join();
  }
  result.status = status < 0          ? -1
                  : WIFEXITED(status) ? WEXITSTATUS(status)
                                      : 128 + WTERMSIG(status);
  result.seconds = monotonic_seconds() - start;
  result.max_rss_kib = usage.ru_maxrss;
  std::lock_guard<std::mutex> hold(lock);
  result.out = out;
  result.err = err;
  done = true;
}

Process::Process(const std::vector<std::string> &argv, const RunOptions &options)
    : state_(std::make_unique<State>()) {
  if (argv.empty()) {
    throw std::invalid_argument("Process: empty argv");
  }
  const bool pipe_out = options.stdout_path.empty();
  const bool pipe_err = options.stderr_path.empty() && !options.stderr_to_stdout;
  const bool pipe_in = options.stdin_data.has_value();
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1};
  if ((pipe_in && pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (pipe_out && pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (pipe_err && pipe2(err_pipe, O_CLOEXEC) != 0)) {
    close_both(in_pipe);
    close_both(out_pipe);
    close_both(err_pipe);
    throw std::runtime_error(std::string("pipe failed: ") + strerror(errno));
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (pipe_in) {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  if (pipe_out) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  if (options.stderr_to_stdout) {
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else if (pipe_err) {
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.stderr_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  // Last, so that the file names above are taken from our own directory.
  if (!options.cwd.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  }
  // The child starts with no signal held back or ignored, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::vector<std::string> env = merged_environment(options.env);
  std::vector<char *> args = pointers(argv), envp = pointers(env);
  const bool search_path = argv[0].find('/') == std::string::npos;
  State &s = *state_;
  s.start = monotonic_seconds();
  const int rc = search_path
                     ? posix_spawnp(&s.pid, args[0], &actions, &attr, args.data(), envp.data())
                     : posix_spawn(&s.pid, args[0], &actions, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  for (int *child_end : {&in_pipe[0], &out_pipe[1], &err_pipe[1]}) {
    if (*child_end >= 0) {
      close(*child_end);
    }
  }
  if (rc != 0) {
    for (int parent_end : {in_pipe[1], out_pipe[0], err_pipe[0]}) {
      if (parent_end >= 0) {
        close(parent_end);
      }
    }
    s.pid = -1;
    s.result.status = 127;
    s.err = "testkit: cannot run " + argv[0] + ": " + strerror(rc) + "\n";
    s.result.err = s.err;
    s.done = true;
    return;
  }
  s.in_fd = in_pipe[1];
  s.out_fd = out_pipe[0];
  s.err_fd = err_pipe[0];
  if (pipe_in) {
    s.in_data = *options.stdin_data;
    fcntl(s.in_fd, F_SETFL, fcntl(s.in_fd, F_GETFL) | O_NONBLOCK);
  }
  if (pipe_in || pipe_out || pipe_err) {
    s.pump = std::thread([&s] { s.pump_streams(); });
  }
}

// A moved-from object has a null state_ and is left alone. Otherwise wait() must follow the kill:
// it reaps the child and joins the pump, and destroying a thread that is still joinable would end
// the test program.
Process::~Process() {
  if (state_ != nullptr && !state_->done) {
    ::kill(state_->pid, SIGKILL);
    wait();
  }
}

Process::Process(Process &&) noexcept = default;

// The child held so far is killed and reaped before its state is replaced, for the same reasons as
// in the destructor.
Process &Process::operator=(Process &&other) noexcept {
  if (this != &other) {
    if (state_ != nullptr && !state_->done) {
      ::kill(state_->pid, SIGKILL);
      wait();
    }
    state_ = std::move(other.state_);
  }
  return *this;
}

pid_t Process::pid() const {
  return state_->pid;
}

void Process::signal(int sig) const {
  if (!state_->done) {
    ::kill(state_->pid, sig);
  }
}

std::string Process::out_so_far() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->out;
}

std::string Process::err_so_far() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->err;
}

bool Process::wait_for(double seconds, RunResult *result) {
  State &s = *state_;
  if (!s.done) {
    int status = 0;
    struct rusage usage = {};
    const double give_up = monotonic_seconds() + seconds;
    for (;;) {
      const pid_t r = wait4(s.pid, &status, WNOHANG, &usage);
      if (r == s.pid) {
        break;
      }
      if (r < 0 && errno != EINTR) {
        status = -1;
        break;
      }
      if (monotonic_seconds() > give_up) {
        return false;
      }
      usleep(1000);
    }
    s.finish(status, usage);
  }
  if (result != nullptr) {
    *result = s.result;
  }
  return true;
}

RunResult Process::wait() {
  State &s = *state_;
  if (!s.done) {
    int status = 0;
    struct rusage usage = {};
    pid_t r;
    // A signal handled by this process can interrupt the wait, which is then repeated.
    while ((r = wait4(s.pid, &status, 0, &usage)) < 0 && errno == EINTR) {
    }
    s.finish(r == s.pid ? status : -1, usage);
  }
  return s.result;
}

RunResult run_program(const std::vector<std::string> &argv, const RunOptions &options) {
  Process p(argv, options);
  if (options.timeout_seconds <= 0) {
    return p.wait();
  }
  RunResult r;
  if (p.wait_for(options.timeout_seconds, &r)) {
    return r;
  }
  p.signal(SIGKILL);
  r = p.wait();
  r.timed_out = true;
  return r;
}

std::vector<std::string> as_user(uid_t uid, gid_t gid, const std::vector<std::string> &argv) {
  std::string setpriv = system_program("setpriv");
  std::vector<std::string> all = {setpriv.empty() ? "setpriv" : setpriv,
                                  "--reuid=" + std::to_string(uid),
                                  "--regid=" + std::to_string(gid), "--clear-groups", "--"};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

bool wait_until(double seconds, const std::function<bool()> &ready, double poll_seconds) {
  const double give_up = monotonic_seconds() + seconds;
  for (;;) {
    if (ready()) {
      return true;
    }
    if (monotonic_seconds() > give_up) {
      return false;
    }
    usleep(static_cast<useconds_t>(poll_seconds * 1e6));
  }
}

double monotonic_seconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace testkit
