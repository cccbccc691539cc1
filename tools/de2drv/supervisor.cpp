#include "tools/de2drv/supervisor.hpp"

#include "da2vidu/da2vidu.hpp"
#include "tools/de2drv/filtered_command.hpp"
#include "tools/de2drv/register_requests.hpp"

#include <errno.h>
#include <net/if.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kIdBlockHint[] =
    "de2drv: the identification block (0x400000 to 0x400077) is read-only: "
    "set it with de2drv --id, --revision and --desc\n";

// The file the target's descriptor is open on, through /proc/PID/fd/FD
// (stat follows that link to the open file itself).
bool descriptor_file(pid_t pid, uint64_t fd, struct stat *st) {
  char link[64];
  snprintf(link, sizeof link, "/proc/%d/fd/%llu", static_cast<int>(pid),
           static_cast<unsigned long long>(fd));
  return stat(link, st) == 0;
}

bool is_board_name(const DriverConfig &config, const std::string &name) {
  for (const std::string &board : config.board_names) {
    if (board == name) {
      return true;
    }
  }
  return false;
}

// Whether `open` is the file that /dev/<board name> leads to. The library
// opens that path, following a symbolic link there, so the file is compared
// and not the name it was opened by.
bool is_board_dev_entry(const DriverConfig &config, const struct stat &open) {
  for (const std::string &board : config.board_names) {
    struct stat entry;
    if (stat(("/dev/" + board).c_str(), &entry) == 0 && entry.st_dev == open.st_dev &&
        entry.st_ino == open.st_ino) {
      return true;
    }
  }
  return false;
}

enum class Reply { kPassOn, kAnswered };

// Works out where the request record lies in the target: behind ifr_data of
// the ifreq on a socket naming a board interface, or at the argument itself
// on a descriptor open on /dev/<board name>. Anything else is not ours.
Reply answer(const DriverConfig &config, int notify_fd, const struct seccomp_notif *req,
             struct seccomp_notif_resp *resp) {
  pid_t pid = static_cast<pid_t>(req->pid);
  unsigned long code = req->data.args[1] & 0xFFFFFFFFu;
  uint64_t argument = req->data.args[2];
  struct stat open;
  if (!descriptor_file(pid, req->data.args[0], &open)) {
    return Reply::kPassOn;  // not a descriptor: the kernel says so
  }

  uint64_t record_at;
  if (S_ISSOCK(open.st_mode)) {
    struct ifreq ifr;
    if (!read_target(pid, argument, &ifr, sizeof ifr)) {
      return Reply::kPassOn;  // the kernel reports the bad address itself
    }
    if (!is_board_name(config, std::string(ifr.ifr_name, strnlen(ifr.ifr_name, IFNAMSIZ)))) {
      return Reply::kPassOn;
    }
    record_at = reinterpret_cast<uint64_t>(ifr.ifr_data);
  } else if (is_board_dev_entry(config, open)) {
    record_at = argument;
  } else {
    return Reply::kPassOn;
  }

  de2_reg_request request;
  if (!read_target(pid, record_at, &request, sizeof request)) {
    resp->error = -EFAULT;
    return Reply::kAnswered;
  }
  // The target may have gone and its id been reused while we read.
  if (seccomp_notify_id_valid(notify_fd, req->id) != 0) {
    return Reply::kPassOn;
  }
  int rc = answer_register_request(config.register_fd, code, &request);
  if (rc == 0 && code == DE2_REG_READ &&
      !write_target(pid, record_at + offsetof(de2_reg_request, value), &request.value,
                    sizeof request.value)) {
    rc = -EFAULT;
  }
  if (rc == -EPERM && code == DE2_REG_WRITE) {
    fputs(kIdBlockHint, stderr);  // before the caller's own line about it
  }
  resp->error = rc;
  return Reply::kAnswered;
}

void serve_one(const DriverConfig &config, int notify_fd) {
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
    if (answer(config, notify_fd, req, resp) == Reply::kPassOn) {
      resp->error = 0;
      resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    seccomp_notify_respond(notify_fd, resp);
  }
  seccomp_notify_free(req, resp);
}

int exit_status(int status) {
  if (WIFSIGNALED(status)) {
    return 128 + WTERMSIG(status);
  }
  return WEXITSTATUS(status);
}

// Reaps every child that has ended, keeping the command's status. False
// once no child is left.
bool reap_ended(pid_t command, int *command_status) {
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid > 0) {
      if (pid == command) {
        *command_status = status;
      }
      continue;
    }
    if (pid == 0) {
      return true;
    }
    if (errno != EINTR) {
      return false;  // ECHILD
    }
  }
}

}  // namespace

int run_under_driver(const DriverConfig &config, char *const argv[]) {
  // Like system(): a Ctrl-C is for the command, which we outlive to report.
  // An ignored SIGCHLD, handed down by our own caller, would have the kernel
  // reap the command at once and leave waitpid nothing to report.
  sighandler_t sigint = signal(SIGINT, SIG_IGN);
  sighandler_t sigquit = signal(SIGQUIT, SIG_IGN);
  sighandler_t sigchld = signal(SIGCHLD, SIG_DFL);
  // The end of a child is read from a descriptor, next to the requests.
  sigset_t child_signal, mask_before;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  sigprocmask(SIG_BLOCK, &child_signal, &mask_before);
  int child_ended = signalfd(-1, &child_signal, SFD_CLOEXEC | SFD_NONBLOCK);
  if (child_ended < 0) {
    fprintf(stderr, "de2drv: signalfd: %s\n", strerror(errno));
    return -1;
  }
  // Processes the command leaves behind become our children, so we see the
  // end of every process we serve and reap it.
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    fprintf(stderr, "de2drv: cannot adopt the command's processes: %s\n", strerror(errno));
    return -1;
  }
  FilteredCommand command =
      start_filtered_command("de2drv", argv, {DE2_REG_READ, DE2_REG_WRITE}, [&] {
        signal(SIGINT, sigint);
        signal(SIGQUIT, sigquit);
        signal(SIGCHLD, sigchld);
        sigprocmask(SIG_SETMASK, &mask_before, nullptr);
      });
  if (command.pid < 0) {
    return -1;
  }

  // Serve until no process is left of the command and of all it started:
  // the last ones may make requests long after the command has ended.
  int status = 0;
  int notify_fd = command.notify_fd;
  while (reap_ended(command.pid, &status)) {
    struct pollfd fds[2] = {{child_ended, POLLIN, 0}, {notify_fd, POLLIN, 0}};
    if (poll(fds, notify_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      fprintf(stderr, "de2drv: poll: %s\n", strerror(errno));
      return -1;
    }
    if (fds[0].revents & POLLIN) {
      struct signalfd_siginfo info;
      while (read(child_ended, &info, sizeof info) == sizeof info) {
      }
    }
    if (notify_fd >= 0 && (fds[1].revents & POLLIN)) {
      serve_one(config, notify_fd);
    } else if (notify_fd >= 0 && (fds[1].revents & (POLLHUP | POLLERR))) {
      close(notify_fd);  // nothing left under the filter
      notify_fd = -1;
    }
  }
  if (notify_fd >= 0) {
    close(notify_fd);
  }
  close(child_ended);
  // The child reports its own start-up failures and exits with 127.
  return exit_status(status);
}
