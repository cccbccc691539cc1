#include "tools/de2drv/register_place.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

std::string owner_refusal(const struct stat &st, uid_t uid) {
  return "owned by uid " + std::to_string(st.st_uid) + ", not by uid " + std::to_string(uid);
}

// What the entry `name` in `dir_fd` is, for a refusal after a failed open.
std::string kind_refusal(int dir_fd, const char *name, int open_errno, bool want_dir) {
  struct stat st;
  if (fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) {
      return "a symbolic link";
    }
    if (want_dir && !S_ISDIR(st.st_mode)) {
      return "not a directory";
    }
    if (!want_dir && !S_ISREG(st.st_mode)) {
      return "not a regular file";
    }
  }
  return strerror(open_errno);
}

// Keeps fd when refusal finds nothing against what it is (fstat of the
// descriptor, so no path can be swapped in between); closes it and says why
// otherwise.
int keep_if_accepted(int fd, std::string (*refusal)(const struct stat &, uid_t), uid_t uid,
                     std::string *why) {
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *why = strerror(errno);
    close(fd);
    return -1;
  }
  *why = refusal(st, uid);
  if (!why->empty()) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string register_file_refusal(const struct stat &st, uid_t uid) {
  if (!S_ISREG(st.st_mode)) {
    return "not a regular file";
  }
  if (st.st_uid != uid) {
    return owner_refusal(st, uid);
  }
  // A second name could be a link someone else made to a file of ours
  // (where the kernel does not forbid that), to have us write into it.
  if (st.st_nlink != 1) {
    return "has " + std::to_string(st.st_nlink) + " names (hard links)";
  }
  return "";
}

std::string private_dir_refusal(const struct stat &st, uid_t uid) {
  if (!S_ISDIR(st.st_mode)) {
    return "not a directory";
  }
  if (st.st_uid != uid) {
    return owner_refusal(st, uid);
  }
  unsigned mode = st.st_mode & 07777;
  if (mode != 0700) {
    char text[48];
    snprintf(text, sizeof text, "mode %04o, not 0700", mode);
    return text;
  }
  return "";
}

int open_register_file(int dir_fd, const char *name, uid_t uid, std::string *why) {
  // O_NONBLOCK: a FIFO put at the path must not hold up the open; it is
  // refused below like anything else that is not a regular file.
  // The caller's umask neither opens a new file to others nor shuts its
  // owner out.
  mode_t umask_before = umask(077);
  int fd =
      openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
  umask(umask_before);
  if (fd < 0) {
    *why = kind_refusal(dir_fd, name, errno, false);
    return -1;
  }
  if (keep_if_accepted(fd, register_file_refusal, uid, why) < 0) {
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

int open_private_dir(const char *path, uid_t uid, std::string *why) {
  // Made with exactly 0700 whatever the caller's umask, so that it needs no
  // chmod afterwards.
  mode_t umask_before = umask(077);
  int made = mkdir(path, 0700);
  int mkdir_errno = errno;
  umask(umask_before);
  if (made != 0 && mkdir_errno != EEXIST) {
    *why = strerror(mkdir_errno);
    return -1;
  }
  // O_PATH: the mode of a directory that is not ours to read is still seen.
  int fd = open(path, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = kind_refusal(AT_FDCWD, path, errno, true);
    return -1;
  }
  return keep_if_accepted(fd, private_dir_refusal, uid, why);
}

int open_runtime_dir(const char *xdg, uid_t uid) {
  if (xdg == nullptr || xdg[0] != '/') {
    return -1;  // unset, empty or relative: not to be used
  }
  // No symbolic link anywhere on the way: a link at the end (or a parent
  // that is one) would make "the user's own directory" wherever it points,
  // /etc for instance. Kernels before openat2 get the last component's
  // check alone.
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(syscall(SYS_openat2, AT_FDCWD, xdg, &how, sizeof how));
  if (fd < 0 && errno == ENOSYS) {
    fd = open(xdg, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  }
  if (fd < 0) {
    return -1;
  }
  // The same test as the /tmp directory's: the user's own, mode 0700.
  std::string why;
  return keep_if_accepted(fd, private_dir_refusal, uid, &why);
}

int open_default_register_file(const char *xdg, uid_t outer_uid, uid_t uid, std::string *path,
                               std::string *why, Refused *refused) {
  *refused = Refused::kNothing;
  std::string dir;
  int dir_fd = open_runtime_dir(xdg, uid);
  if (dir_fd >= 0) {
    dir = xdg;
    while (dir.size() > 1 && dir.back() == '/') {
      dir.pop_back();
    }
  } else {
    dir = "/tmp/de2drv-" + std::to_string(outer_uid);
    dir_fd = open_private_dir(dir.c_str(), uid, why);
    if (dir_fd < 0) {
      *path = dir;
      *refused = Refused::kDirectory;
      return -1;
    }
  }
  *path = (dir == "/" ? "" : dir) + "/" + kDefaultRegisterFileName;
  int fd = open_register_file(dir_fd, kDefaultRegisterFileName, uid, why);
  close(dir_fd);
  if (fd < 0) {
    *refused = Refused::kFile;
  }
  return fd;
}
