/*
 * Starts child programs, gathers what they print, and supplies the scratch directories, network
 * namespaces and capture files used with them. The constructor spawns the child and a reader
 * thread that drains its pipes into out_ and err_ under lock_. Waiting polls for the child's exit,
 * joins the reader and stores result_, after which done_ makes later waits return that same
 * result. The namespace code builds on this: it finds ip with systemProgram and runs it through
 * runProgram.
 */
#include "process.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

extern char **environ;

Process::Process(const std::vector<std::string> &argv, const std::string &stdout_path) {
  int out_pipe[2] = {-1, -1};
  int err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of spawned programs, while the dup2 copies on
  // descriptors 1 and 2 do not inherit the flag. A write end held by another child would keep the
  // reader from seeing end of file.
  if (pipe2(err_pipe, O_CLOEXEC) != 0 || (stdout_path.empty() && pipe2(out_pipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_path.empty()) {
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdout_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  }
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The child starts with no signal held back or ignored, as from a shell.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // The mask and the default set take effect only because these flags select them.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char *> args;
  for (const std::string &a : argv) {
    args.push_back(const_cast<char *>(a.c_str()));
  }
  args.push_back(nullptr);
  // posix_spawn does no PATH search, so argv[0] has to be a path.
  const int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent must drop its own write ends, or the reader would never see end of file.
  close(err_pipe[1]);
  if (out_pipe[1] >= 0) {
    close(out_pipe[1]);
  }
  if (rc != 0) {
    close(err_pipe[0]);
    if (out_pipe[0] >= 0) {
      close(out_pipe[0]);
    }
    throw std::runtime_error("cannot start " + argv[0]);
  }
  out_fd_ = out_pipe[0];
  err_fd_ = err_pipe[0];
  reader_ = std::thread([this] {
    // poll skips negative descriptors, so entry 0 stays idle when standard output goes to a file,
    // and open_fds then starts at 1 instead of 2.
    struct pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int open_fds = (out_fd_ >= 0) + 1;
    while (open_fds > 0) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        break;
      }
      for (int k = 0; k < 2; ++k) {
        if (fds[k].fd < 0 || fds[k].revents == 0) {
          continue;
        }
        char chunk[65536];
        const ssize_t n = read(fds[k].fd, chunk, sizeof chunk);
        if (n > 0) {
          std::lock_guard<std::mutex> hold(lock_);
          (k == 0 ? out_ : err_).append(chunk, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[k].fd);
          fds[k].fd = -1;
          --open_fds;
        }
      }
    }
  });
}

// Killing is not enough: wait also reaps the child and joins the reader, since destroying a
// joinable std::thread terminates the program.
Process::~Process() {
  if (!done_) {
    ::kill(pid_, SIGKILL);
    wait();
  }
}

void Process::signal(int sig) const { ::kill(pid_, sig); }

std::string Process::errSoFar() {
  std::lock_guard<std::mutex> hold(lock_);
  return err_;
}

std::string Process::outSoFar() {
  std::lock_guard<std::mutex> hold(lock_);
  return out_;
}

bool Process::waitFor(double seconds, RunResult *result) {
  if (!done_) {
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    int status = 0;
    for (;;) {
      const pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        break;
      }
      struct timespec now;
      clock_gettime(CLOCK_MONOTONIC, &now);
      // A negative nanosecond part evens out: from 5.9 s to 6.1 s is 1 + (-0.8) = 0.2 s.
      if (static_cast<double>(now.tv_sec - start.tv_sec) +
              static_cast<double>(now.tv_nsec - start.tv_nsec) / 1e9 >
          seconds) {
        return false;
      }
      usleep(2000);
    }
    // Once the reader has finished, nothing else appends, so both texts can be copied without
    // lock_.
    reader_.join();
    // A child killed by SIGKILL, signal 9, reports 137.
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result_.out = out_;
    result_.err = err_;
    done_ = true;
  }
  if (result != nullptr) {
    *result = result_;
  }
  return true;
}

RunResult Process::wait() {
  RunResult r;
  waitFor(1e9, &r);
  return r;
}

RunResult runProgram(const std::vector<std::string> &argv) { return Process(argv).wait(); }

std::string programPath(const char *name) {
  const char *dir = getenv("QM_BUILD_DIR");
  return std::string(dir != nullptr ? dir : ".") + "/bin/" + name;
}

void writeCapture(const std::string &path, const std::vector<CapturedFrame> &frames) {
  pcap_t *dead = pcap_open_dead(DLT_EN10MB, 65535);
  pcap_dumper_t *dumper = pcap_dump_open(dead, path.c_str());
  if (dumper == nullptr) {
    pcap_close(dead);
    throw std::runtime_error("cannot write " + path);
  }
  // Counting from 0, frame 1500 has usec 1500000 and is stamped 1001 s and 500000 us; the split
  // keeps tv_usec below one million.
  long usec = 0;
  for (const CapturedFrame &f : frames) {
    struct pcap_pkthdr h = {};
    h.ts.tv_sec = 1000 + usec / 1000000;
    h.ts.tv_usec = usec % 1000000;
    h.caplen = static_cast<uint32_t>(f.bytes.size());
    h.len = f.wire_len;
    pcap_dump(reinterpret_cast<u_char *>(dumper), &h, f.bytes.data());
    usec += 1000;
  }
  pcap_dump_close(dumper);
  pcap_close(dead);
}

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so tmpl holds the final name only after the
  // call.
  std::string tmpl = "/tmp/quemon-test-" + std::to_string(getpid()) + "-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload reports a failed removal here instead of throwing out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Streams to the end without asking for a size, which also suits /proc files. A file that cannot
// be opened gives an empty string.
std::string readFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

NetNamespace::NetNamespace(const std::string &prefix) {
  // The counter keeps names apart within one process, and the process ID keeps concurrent runs
  // apart.
  static int serial = 0;
  name_ = prefix + "-" + std::to_string(getpid()) + "-" + std::to_string(serial++);
  const std::string ip = systemProgram("ip");
  if (runProgram({ip, "netns", "add", name_}).status != 0) {
    throw std::runtime_error("ip netns add " + name_ + " failed");
  }
  run({ip, "link", "set", "lo", "up"});
}

NetNamespace::~NetNamespace() { runProgram({systemProgram("ip"), "netns", "delete", name_}); }

std::vector<std::string> NetNamespace::inside(const std::vector<std::string> &argv) const {
  std::vector<std::string> all = {systemProgram("ip"), "netns", "exec", name_};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

int NetNamespace::run(const std::vector<std::string> &argv) const {
  return runProgram(inside(argv)).status;
}

std::string systemProgram(const char *name) {
  for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

double monotonicSeconds() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
