#include "tools/de2drv/supervisor.hpp"

#include "da2vidu/da2vidu.hpp"
#include "tools/de2drv/register_requests.hpp"

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <stddef.h>
#include <seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/pidfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The filter the command runs under: ioctl requests 0x89F0 and 0x89F1 (the
// request number is an unsigned int in the kernel, so only its low 32 bits
// count) wait for this process; everything else is allowed. System calls of
// another architecture are allowed as well instead of killing the command.
int LoadFilter() {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    return -ENOMEM;
  }
  int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
  for (unsigned long code : {DE2_REG_READ, DE2_REG_WRITE}) {
    if (rc == 0) {
      rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, code));
    }
  }
  if (rc == 0) {
    rc = seccomp_load(ctx);
  }
  int notify_fd = rc == 0 ? seccomp_notify_fd(ctx) : rc;
  seccomp_release(ctx);
  return notify_fd;
}

bool SendFd(int sock, int fd) {
  char byte = 0;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  cmsg->cmsg_level = SOL_SOCKET;
  cmsg->cmsg_type = SCM_RIGHTS;
  cmsg->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(cmsg), &fd, sizeof fd);
  return sendmsg(sock, &msg, 0) == 1;
}

int ReceiveFd(int sock) {
  char byte;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) {
    return -1;
  }
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS ||
      cmsg->cmsg_len != CMSG_LEN(sizeof(int))) {
    return -1;
  }
  int fd;
  memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return fd;
}

// The dispositions de2drv was started with, for its command to get back.
struct Dispositions {
  sighandler_t sigint, sigquit, sigchld;
};

// In the child: filter on, the listening end to the parent, then the command.
[[noreturn]] void StartCommand(int sock, char *const argv[], const Dispositions &started_with) {
  signal(SIGINT, started_with.sigint);
  signal(SIGQUIT, started_with.sigquit);
  signal(SIGCHLD, started_with.sigchld);
  int notify_fd = LoadFilter();
  if (notify_fd < 0) {
    fprintf(stderr, "de2drv: cannot install the request filter: %s\n", strerror(-notify_fd));
    _exit(127);
  }
  if (!SendFd(sock, notify_fd)) {
    fprintf(stderr, "de2drv: cannot hand over the request filter: %s\n", strerror(errno));
    _exit(127);
  }
  close(notify_fd);
  close(sock);
  execvp(argv[0], argv);
  fprintf(stderr, "de2drv: cannot run %s: %s\n", argv[0], strerror(errno));
  _exit(127);
}

bool ReadTarget(pid_t pid, uint64_t address, void *buf, size_t len) {
  struct iovec local = {buf, len};
  struct iovec remote = {reinterpret_cast<void *>(address), len};
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool WriteTarget(pid_t pid, uint64_t address, const void *buf, size_t len) {
  struct iovec local = {const_cast<void *>(buf), len};
  struct iovec remote = {reinterpret_cast<void *>(address), len};
  return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

// What the target's descriptor is: "socket:[...]" or a path.
std::string DescriptorTarget(pid_t pid, uint64_t fd) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/fd/%llu", static_cast<int>(pid),
           static_cast<unsigned long long>(fd));
  char target[256];
  ssize_t n = readlink(link, target, sizeof target - 1);
  return n < 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

bool IsBoardName(const DriverConfig &config, const std::string &name) {
  for (const std::string &board : config.board_names) {
    if (board == name) {
      return true;
    }
  }
  return false;
}

enum class Reply { kPassOn, kAnswered };

// Works out where the request record lies in the target: behind ifr_data of
// the ifreq on a socket naming a board interface, or at the argument itself
// on a descriptor open on /dev/<board name>. Anything else is not ours.
Reply Answer(const DriverConfig &config, int notify_fd, const struct seccomp_notif *req,
             struct seccomp_notif_resp *resp) {
  pid_t pid = static_cast<pid_t>(req->pid);
  uint64_t fd = req->data.args[0];
  unsigned long code = req->data.args[1] & 0xFFFFFFFFu;
  uint64_t argument = req->data.args[2];
  std::string target = DescriptorTarget(pid, fd);

  uint64_t record_at;
  if (target.rfind("socket:", 0) == 0) {
    struct ifreq ifr;
    if (!ReadTarget(pid, argument, &ifr, sizeof ifr)) {
      return Reply::kPassOn;  // the kernel reports the bad address itself
    }
    if (!IsBoardName(config, std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ)))) {
      return Reply::kPassOn;
    }
    record_at = reinterpret_cast<uint64_t>(ifr.ifr_data);
  } else if (target.rfind("/dev/", 0) == 0 && IsBoardName(config, target.substr(5))) {
    record_at = argument;
  } else {
    return Reply::kPassOn;
  }

  de2_reg_request request;
  if (!ReadTarget(pid, record_at, &request, sizeof request)) {
    resp->error = -EFAULT;
    return Reply::kAnswered;
  }
  // The target may have gone and its id been reused while we read.
  if (seccomp_notify_id_valid(notify_fd, req->id) != 0) {
    return Reply::kPassOn;
  }
  int rc = answer_register_request(config.register_fd, code, &request);
  if (rc == 0 && code == DE2_REG_READ &&
      !WriteTarget(pid, record_at + offsetof(de2_reg_request, value), &request.value,
                   sizeof request.value)) {
    rc = -EFAULT;
  }
  resp->error = rc;
  return Reply::kAnswered;
}

void ServeOne(const DriverConfig &config, int notify_fd) {
  struct seccomp_notif *req = nullptr;
  struct seccomp_notif_resp *resp = nullptr;
  if (seccomp_notify_alloc(&req, &resp) != 0) {
    return;
  }
  // A target that died before we looked leaves nothing to answer.
  if (seccomp_notify_receive(notify_fd, req) == 0) {
    resp->id = req->id;
    resp->val = 0;
    resp->error = 0;
    resp->flags = 0;
    if (Answer(config, notify_fd, req, resp) == Reply::kPassOn) {
      resp->error = 0;
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    seccomp_notify_respond(notify_fd, resp);
  }
  seccomp_notify_free(req, resp);
}

int ExitStatus(int status) {
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

}  // namespace

int run_under_driver(const DriverConfig &config, char *const argv[]) {
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    fprintf(stderr, "de2drv: socketpair: %s\n", strerror(errno));
    return -1;
  }
  // Like system(): a Ctrl-C is for the command, which we outlive to report.
  // An ignored SIGCHLD, handed down by our own caller, would have the kernel
  // reap the command at once and leave waitpid nothing to report.
  Dispositions started_with;
  started_with.sigint = signal(SIGINT, SIG_IGN);
  started_with.sigquit = signal(SIGQUIT, SIG_IGN);
  started_with.sigchld = signal(SIGCHLD, SIG_DFL);
  pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "de2drv: fork: %s\n", strerror(errno));
    return -1;
  }
  if (child == 0) {
    close(pair[0]);
    StartCommand(pair[1], argv, started_with);
  }
  close(pair[1]);
  int notify_fd = ReceiveFd(pair[0]);
  close(pair[0]);
  int pidfd = pidfd_open(child, 0);

  // Serve until the command exits (its pidfd turns readable) or no process
  // is left under the filter (the listening end hangs up).
  while (notify_fd >= 0 && pidfd >= 0) {
    struct pollfd fds[2] = {{notify_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      break;
    }
    if (fds[0].revents & POLLIN) {
      ServeOne(config, notify_fd);
    }
    if ((fds[1].revents & POLLIN) || (fds[0].revents & (POLLHUP | POLLERR))) {
      break;
    }
  }
  if (notify_fd >= 0) {
    close(notify_fd);
  }
  if (pidfd >= 0) {
    close(pidfd);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      fprintf(stderr, "de2drv: waitpid: %s\n", strerror(errno));
      return -1;
    }
  }
  // The child reports its own start-up failures and exits with 127.
  return ExitStatus(status);
}
