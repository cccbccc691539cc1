// reach-process PID TID...: what a process of the same user can take from
// another one. For every TID, whether PTRACE_SEIZE attaches to it; then
// whether pidfd_getfd hands over any of PID's descriptors 0 to 255, and
// which of them is a packet socket (the one that would send frames).
//
// One line per thread, "seize TID: attached" or "seize TID: ENAME"; one
// line per descriptor taken, "getfd N: taken" with " packet socket" when it
// is one; and one line per error met, "getfd: ENAME on K of 256". Exit
// status 0 once everything was tried, 2 on a bad command line or when the
// pidfd cannot be had (a process that is gone).

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <string>

namespace {

constexpr int kDescriptorsTried = 256;

std::string error_name(int err) {
  const char *name = strerrorname_np(err);
  return name != nullptr ? name : "errno " + std::to_string(err);
}

bool parse_pid(const char *text, pid_t *pid) {
  char *end = nullptr;
  errno = 0;
  const long value = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || value <= 0 || value > 0x3FFFFFFF) {
    return false;
  }
  *pid = static_cast<pid_t>(value);
  return true;
}

bool is_packet_socket(int fd) {
  int domain = 0;
  socklen_t length = sizeof domain;
  return getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_PACKET;
}

}  // namespace

int main(int argc, char **argv) {
  pid_t pid = 0;
  if (argc < 3 || !parse_pid(argv[1], &pid)) {
    fprintf(stderr, "usage: reach-process PID TID...\n");
    return 2;
  }
  for (int i = 2; i < argc; ++i) {
    pid_t tid = 0;
    if (!parse_pid(argv[i], &tid)) {
      fprintf(stderr, "reach-process: bad thread id %s\n", argv[i]);
      return 2;
    }
    // A seized thread keeps running; it is let go when this process ends.
    const long attached = ptrace(PTRACE_SEIZE, tid, nullptr, nullptr);
    printf("seize %d: %s\n", static_cast<int>(tid),
           attached == 0 ? "attached" : error_name(errno).c_str());
  }

  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    fprintf(stderr, "reach-process: pidfd_open %d: %s\n", static_cast<int>(pid), strerror(errno));
    return 2;
  }
  std::map<std::string, int> errors;
  for (int fd = 0; fd < kDescriptorsTried; ++fd) {
    const int taken = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, fd, 0));
    if (taken < 0) {
      ++errors[error_name(errno)];
      continue;
    }
    printf("getfd %d: taken%s\n", fd, is_packet_socket(taken) ? " packet socket" : "");
    close(taken);
  }
  for (const auto &[name, count] : errors) {
    printf("getfd: %s on %d of %d\n", name.c_str(), count, kDescriptorsTried);
  }
  return 0;
}
