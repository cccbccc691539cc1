// de2intercept: runs a command under a request filter and answers in ways
// no real driver can be made to, so that tests can show what the register
// library does with them.
//
//   de2intercept answer N -- COMMAND...
//       every register request (0x89F0, 0x89F1) returns N with no error, as
//       a driver would that returns a positive value
//   de2intercept vanish IFNAME -- COMMAND...
//       just before the command's first SIOCGIFNAME for the index of IFNAME,
//       IFNAME is deleted (ip link del), as if it went away in the middle of
//       the library's walk over the interfaces; then the request goes on to
//       the kernel
//
// Exit status: COMMAND's; 2 for a bad command line, 1 when it cannot run.
#include "da2vidu/da2vidu.hpp"
#include "tools/de2drv/filtered_command.hpp"

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <seccomp.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/pidfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char **environ;

namespace {

struct Mode {
  bool vanish = false;
  long answer = 0;        // answer: the request's result
  std::string interface;  // vanish: the interface to delete
  unsigned vanish_index = 0;
  bool vanished = false;
};

bool delete_interface(const std::string &name) {
  const char *argv[] = {"ip", "link", "del", name.c_str(), nullptr};
  pid_t pid;
  if (posix_spawnp(&pid, "ip", nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
    return false;
  }
  int status;
  return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void serve(Mode &mode, int notify_fd) {
  struct seccomp_notif *req = nullptr;
  struct seccomp_notif_resp *resp = nullptr;
  if (seccomp_notify_alloc(&req, &resp) != 0) {
    return;
  }
  if (seccomp_notify_receive(notify_fd, req) == 0) {
    resp->id = req->id;
    resp->error = 0;
    resp->val = 0;
    resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    if (!mode.vanish) {
      resp->flags = 0;
      resp->val = mode.answer;
    } else if (!mode.vanished) {
      struct ifreq ifr;
      if (read_target(static_cast<pid_t>(req->pid), req->data.args[2], &ifr, sizeof ifr) &&
          static_cast<unsigned>(ifr.ifr_ifindex) == mode.vanish_index) {
        mode.vanished = delete_interface(mode.interface);
        fprintf(stderr, "de2intercept: %s %s during the walk\n", mode.interface.c_str(),
                mode.vanished ? "deleted" : "could not be deleted");
      }
    }
    seccomp_notify_respond(notify_fd, resp);
  }
  seccomp_notify_free(req, resp);
}

}  // namespace

int main(int argc, char *argv[]) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: de2intercept answer N | vanish IFNAME -- COMMAND...\n");
    return 2;
  }
  Mode mode;
  std::vector<unsigned long> codes;
  if (strcmp(argv[1], "answer") == 0) {
    mode.answer = strtol(argv[2], nullptr, 0);
    codes = {DE2_REG_READ, DE2_REG_WRITE};
  } else if (strcmp(argv[1], "vanish") == 0) {
    mode.vanish = true;
    mode.interface = argv[2];
    mode.vanish_index = if_nametoindex(argv[2]);
    if (mode.vanish_index == 0) {
      fprintf(stderr, "de2intercept: no interface %s\n", argv[2]);
      return 1;
    }
    codes = {SIOCGIFNAME};
  } else {
    fprintf(stderr, "de2intercept: unknown mode %s\n", argv[1]);
    return 2;
  }
  FilteredCommand command = start_filtered_command("de2intercept", argv + 4, codes, nullptr);
  if (command.pid < 0) {
    return 1;
  }
  int pidfd = pidfd_open(command.pid, 0);
  while (command.notify_fd >= 0 && pidfd >= 0) {
    struct pollfd fds[2] = {{command.notify_fd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0 && errno != EINTR) {
      break;
    }
    if (fds[0].revents & POLLIN) {
      serve(mode, command.notify_fd);
    }
    if ((fds[1].revents & POLLIN) || (fds[0].revents & (POLLHUP | POLLERR))) {
      break;
    }
  }
  int status;
  if (waitpid(command.pid, &status, 0) != command.pid) {
    return 1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
