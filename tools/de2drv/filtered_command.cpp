/*
 * Starts a command in a forked child under a seccomp filter and brings the filter's listening
 * descriptor back to the parent. start_filtered_command makes a socket pair and forks; the child
 * goes through run_command, which loads the filter, sends the descriptor with send_fd and execs,
 * while the parent blocks in receive_fd until the descriptor or the end of the stream arrives. A
 * descriptor number means nothing in another process, so it travels as SCM_RIGHTS ancillary data.
 * read_target and write_target are independent of this and copy another process's memory by pid.
 */
#include "tools/de2drv/filtered_command.hpp"

#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Everything is allowed but the listed ioctl requests, which wait for the
// listener. System calls of another architecture are allowed as well
// instead of killing the command.
int load_filter(const std::vector<unsigned long> &codes) {
  scmp_filter_ctx ctx = seccomp_init(SCMP_ACT_ALLOW);
  if (ctx == nullptr) {
    return -ENOMEM;
  }
  int rc = seccomp_attr_set(ctx, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_ALLOW);
  for (unsigned long code : codes) {
    if (rc == 0) {
      // The request number is an unsigned int in the kernel: only its low
      // 32 bits count.
      rc = seccomp_rule_add(ctx, SCMP_ACT_NOTIFY, SCMP_SYS(ioctl), 1,
                            SCMP_A1(SCMP_CMP_MASKED_EQ, 0xFFFFFFFFu, code));
    }
  }
  // The first error kept in rc skips the later steps, so a filter lacking one of its rules is not
  // loaded.
  if (rc == 0) {
    rc = seccomp_load(ctx);
  }
  int notify_fd = rc == 0 ? seccomp_notify_fd(ctx) : rc;
  seccomp_release(ctx);
  return notify_fd;
}

bool send_fd(int sock, int fd) {
  char byte = 0;
  // A stream socket carries ancillary data only along with real data, so one byte goes with the
  // descriptor; receive_fd ignores its value.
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

int receive_fd(int sock) {
  char byte;
  struct iovec iov = {&byte, 1};
  alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  // If the child exits without sending, its end closes and recvmsg returns 0, which ends here as
  // -1.
  if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1) {
    return -1;
  }
  struct cmsghdr *cmsg = CMSG_FIRSTHDR(&msg);
  if (cmsg == nullptr || cmsg->cmsg_type != SCM_RIGHTS || cmsg->cmsg_len != CMSG_LEN(sizeof(int))) {
    return -1;
  }
  int fd;
  memcpy(&fd, CMSG_DATA(cmsg), sizeof fd);
  return fd;
}

[[noreturn]] void run_command(const char *program, int sock, char *const argv[],
                              const std::vector<unsigned long> &codes,
                              const std::function<void()> &prepare) {
  // Runs before the filter is loaded, so ioctl calls made by prepare do not wait for a listener.
  if (prepare) {
    prepare();
  }
  int notify_fd = load_filter(codes);
  if (notify_fd < 0) {
    fprintf(stderr, "%s: cannot install the request filter: %s\n", program, strerror(-notify_fd));
    // _exit, not exit: the forked child must not flush stdio buffers or run exit handlers copied
    // from the parent.
    _exit(127);
  }
  if (!send_fd(sock, notify_fd)) {
    fprintf(stderr, "%s: cannot hand over the request filter: %s\n", program, strerror(errno));
    _exit(127);
  }
  close(notify_fd);
  close(sock);
  execvp(argv[0], argv);
  fprintf(stderr, "%s: cannot run %s: %s\n", program, argv[0], strerror(errno));
  _exit(127);
}

}  // namespace

FilteredCommand start_filtered_command(const char *program, char *const argv[],
                                       const std::vector<unsigned long> &codes,
                                       const std::function<void()> &prepare) {
  FilteredCommand started;
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    fprintf(stderr, "%s: socketpair: %s\n", program, strerror(errno));
    return started;
  }
  started.pid = fork();
  if (started.pid < 0) {
    fprintf(stderr, "%s: fork: %s\n", program, strerror(errno));
    close(pair[0]);
    close(pair[1]);
    return started;
  }
  if (started.pid == 0) {
    close(pair[0]);
    run_command(program, pair[1], argv, codes, prepare);
  }
  // Must come before receive_fd: with this end still open in the parent, a child that dies early
  // would not end the stream and recvmsg would block.
  close(pair[1]);
  started.notify_fd = receive_fd(pair[0]);
  close(pair[0]);
  return started;
}

bool read_target(pid_t pid, uint64_t address, void *buf, size_t len) {
  struct iovec local = {buf, len};
  struct iovec remote = {reinterpret_cast<void *>(address), len};
  // A short count differs from len and gives false, though part of buf may already be overwritten.
  return process_vm_readv(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}

bool write_target(pid_t pid, uint64_t address, const void *buf, size_t len) {
  struct iovec local = {const_cast<void *>(buf), len};
  struct iovec remote = {reinterpret_cast<void *>(address), len};
  return process_vm_writev(pid, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(len);
}
