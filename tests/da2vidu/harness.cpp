#include "tests/da2vidu/harness.hpp"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

RunResult RunProgram(const std::vector<std::string> &argv) {
  RunResult result;
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    result.err = "pipe failed";
    return result;
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    std::vector<char *> args;
    for (const std::string &a : argv) {
      args.push_back(const_cast<char *>(a.c_str()));
    }
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  // Both streams at once, so neither pipe fills up while we wait on the other.
  struct pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string *sinks[2] = {&result.out, &result.err};
  int open_streams = 2;
  while (open_streams > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_streams;
      }
    }
  }
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid) {
    result.status = WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
  }
  return result;
}

namespace {

std::string BuildDir() {
  const char *dir = getenv("QM_BUILD_DIR");
  return dir != nullptr ? dir : "";
}

}  // namespace

std::string TestBinPath(const std::string &program) {
  std::string build = BuildDir();
  return (build.empty() ? std::string(DE2_TEST_BIN_DIR) : build + "/test-bin") + "/" + program;
}

std::string BinPath(const std::string &program) {
  std::string build = BuildDir();
  return (build.empty() ? std::string(DE2_BIN_DIR) : build + "/bin") + "/" + program;
}

std::string UniqueName(const std::string &prefix) {
  static int count = 0;
  return prefix + std::to_string(getpid()) + "x" + std::to_string(count++);
}

std::string NeedsRoot() {
  return geteuid() == 0 ? "" : "needs root for network namespaces and /dev entries";
}

Netns::Netns() : name_(UniqueName("de2t")) {
  RunResult r = RunProgram({"ip", "netns", "add", name_});
  ok_ = r.status == 0;
  if (!ok_) {
    fprintf(stderr, "ip netns add %s: %s", name_.c_str(), r.err.c_str());
  }
  // Interfaces made later are brought up by the tests that need them.
  ok_ = ok_ && Ip({"link", "set", "lo", "up"});
}

Netns::~Netns() {
  RunProgram({"ip", "netns", "del", name_});
}

bool Netns::Ip(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  RunResult r = RunProgram(argv);
  if (r.status != 0) {
    std::string line;
    for (const std::string &a : argv) line += a + " ";
    fprintf(stderr, "%s: %s", line.c_str(), r.err.c_str());
  }
  return r.status == 0;
}

RunResult Netns::Exec(const std::vector<std::string> &argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return RunProgram(full);
}

int Netns::IfIndex(const std::string &interface) const {
  RunResult r = Exec({"cat", "/sys/class/net/" + interface + "/ifindex"});
  return r.status == 0 ? atoi(r.out.c_str()) : -1;
}

std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

DevFile::DevFile(const std::string &name) : name_(name) {
  int fd = open(("/dev/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ok_ = fd >= 0;
  if (ok_) close(fd);
}

DevFile::~DevFile() {
  if (ok_) unlink(("/dev/" + name_).c_str());
}

RegisterFile::RegisterFile() : path_("/tmp/" + UniqueName("de2regs") + ".regs") {}

RegisterFile::~RegisterFile() {
  unlink(path_.c_str());
}

bool RegisterFile::Put(unsigned address, unsigned value) const {
  int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = pwrite(fd, &value, sizeof value, address) == sizeof value;
  close(fd);
  return ok;
}

unsigned RegisterFile::Get(unsigned address) const {
  unsigned value = 0;
  int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (pread(fd, &value, sizeof value, address) != sizeof value) value = 0;
  close(fd);
  return value;
}
