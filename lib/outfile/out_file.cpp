#include "lib/outfile/out_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace {

// The new files being written, for a signal handler to remove: a fixed
// table of plain bytes, since the handler may neither allocate nor lock.
constexpr int kSlots = 16;
constexpr size_t kSlotPath = PATH_MAX + 64;
struct Slot {
  volatile sig_atomic_t used;
  char path[kSlotPath];
};
Slot slots[kSlots];

void on_stop_signal(int sig) {
  const int saved = errno;
  for (Slot &s : slots) {
    if (s.used) unlink(s.path);
  }
  errno = saved;
  // The handler was installed to reset itself: this raise ends the process
  // of the same signal, as the parent expects.
  raise(sig);
}

// The stop signals stay blocked while a temp is created or renamed and its
// slot filled or emptied, so a handler never misses one of ours nor
// removes a name that is not ours.
struct StopSignalsHeld {
  sigset_t before;
  StopSignalsHeld() {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigaddset(&stops, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
  }
  ~StopSignalsHeld() { pthread_sigmask(SIG_SETMASK, &before, nullptr); }
};

int take_slot(const std::string &path) {
  if (path.size() >= kSlotPath) return -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!slots[i].used) {
      memcpy(slots[i].path, path.c_str(), path.size() + 1);
      slots[i].used = 1;
      return i;
    }
  }
  return -1;  // more outputs than slots: those are not removed by a signal
}

void free_slot(int *slot) {
  if (*slot >= 0) slots[*slot].used = 0;
  *slot = -1;
}

std::string fail(std::string *error, const std::string &path, int err) {
  *error = path + ": " + strerror(err);
  return {};
}

// The directory part and the last part of a name, as dirname and basename.
void split_path(const std::string &path, std::string *dir, std::string *base) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    *dir = ".";
    *base = path;
  } else {
    *dir = slash == 0 ? "/" : path.substr(0, slash);
    *base = path.substr(slash + 1);
  }
}

// Whether the link at `path` is one the kernel's protected_symlinks would
// refuse to follow: in a sticky, world-writable directory, and owned
// neither by us nor by the directory's owner. Such a link may have been
// planted by another user.
bool planted_link(const std::string &path, const struct stat &link) {
  std::string dir, base;
  split_path(path, &dir, &base);
  struct stat d;
  if (stat(dir.c_str(), &d) != 0) return true;  // cannot tell: do not follow
  const bool shared = (d.st_mode & S_ISVTX) != 0 && (d.st_mode & S_IWOTH) != 0;
  return shared && link.st_uid != geteuid() && link.st_uid != d.st_uid;
}

void random_suffix(char *out, size_t n) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[16];
  if (getrandom(bytes, n, GRND_NONBLOCK) != static_cast<ssize_t>(n)) {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) ^
                           static_cast<unsigned long long>(getpid()) << 32;
    for (size_t i = 0; i < n; ++i, v = v * 6364136223846793005ull + 1442695040888963407ull) {
      bytes[i] = static_cast<unsigned char>(v >> 56);
    }
  }
  for (size_t i = 0; i < n; ++i) out[i] = kChars[bytes[i] % (sizeof kChars - 1)];
  out[n] = '\0';
}

// A new file beside `where`, to be renamed over it.
int open_new_file(OutFile *f, const std::string &where, std::string *error) {
  struct stat st;
  if (lstat(where.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      faccessat(AT_FDCWD, where.c_str(), W_OK, AT_EACCESS) != 0) {
    // Replacing it would reach further than writing it could.
    fail(error, f->target, errno);
    return -1;
  }
  std::string dir, base;
  split_path(where, &dir, &base);
  // Room for the dot and the suffix within NAME_MAX.
  if (base.size() > 200) base.resize(200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[9];
    random_suffix(suffix, 8);
    std::string temp = (dir == "/" ? "" : dir) + "/." + base + "." + suffix;
    StopSignalsHeld held;
    const int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      fail(error, f->target, errno);
      return -1;
    }
    f->fd = fd;
    f->temp = temp;
    f->rename_to = where;
    f->slot = take_slot(temp);
    return 0;
  }
  fail(error, f->target, EEXIST);
  return -1;
}

// Opens a name that is not a regular file as it is. 1 when it turned out
// to be a regular file after all (it changed under us): not opened.
int open_direct(OutFile *f, const std::string &path, bool follow, std::string *error) {
  const int fd = open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
  if (fd < 0) {
    if (!follow && errno == ELOOP) return 1;  // now a link: treat the name anew
    fail(error, f->target, errno);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) {
    close(fd);
    return 1;
  }
  f->fd = fd;
  f->direct = true;
  return 0;
}

}  // namespace

int out_file_open(OutFile *f, const std::string &path, std::string *error) {
  *f = OutFile{};
  f->target = path;
  if (path == "-") {
    f->fd = STDOUT_FILENO;
    f->direct = true;
    return 0;
  }
  if (path.empty()) {
    fail(error, path, ENOENT);
    return -1;
  }
  std::string where = path;
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode) && !planted_link(path, st)) {
      struct stat to;
      if (stat(path.c_str(), &to) == 0) {
        if (!S_ISREG(to.st_mode)) {
          const int r = open_direct(f, path, true, error);
          if (r <= 0) return r;
        }
        // A link of ours to a regular file: the file it leads to is
        // replaced, as the user who made the link means.
        char *real = realpath(path.c_str(), nullptr);
        if (real != nullptr) {
          where = real;
          free(real);
        }
      }
    } else if (!S_ISLNK(st.st_mode) && !S_ISREG(st.st_mode)) {
      const int r = open_direct(f, path, false, error);
      if (r <= 0) return r;
    }
  }
  return open_new_file(f, where, error);
}

int out_file_commit(OutFile *f, std::string *error) {
  if (f->fd < 0) return 0;
  int status = 0;
  if (f->direct) {
    if (f->fd != STDOUT_FILENO && close(f->fd) != 0 && errno != EINTR) {
      fail(error, f->target, errno);
      status = -1;
    }
    f->fd = -1;
    return status;
  }
  StopSignalsHeld held;
  if (close(f->fd) != 0 && errno != EINTR) {
    fail(error, f->target, errno);
    status = -1;
  }
  f->fd = -1;
  if (status == 0 && rename(f->temp.c_str(), f->rename_to.c_str()) != 0) {
    fail(error, f->target, errno);
    status = -1;
  }
  if (status != 0) unlink(f->temp.c_str());
  free_slot(&f->slot);
  f->temp.clear();
  return status;
}

void out_file_abandon(OutFile *f) {
  if (f->fd < 0) return;
  if (f->direct) {
    if (f->fd != STDOUT_FILENO) close(f->fd);
    f->fd = -1;
    return;
  }
  StopSignalsHeld held;
  close(f->fd);
  f->fd = -1;
  unlink(f->temp.c_str());
  free_slot(&f->slot);
  f->temp.clear();
}

void out_file_clean_on_signal(int sig) {
  struct sigaction old;
  if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;  // stays ignored
  struct sigaction sa {};
  sa.sa_handler = on_stop_signal;
  sa.sa_flags = SA_RESETHAND | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void out_file_clean_on_stop_signals() {
  out_file_clean_on_signal(SIGINT);
  out_file_clean_on_signal(SIGTERM);
  out_file_clean_on_signal(SIGHUP);
}
