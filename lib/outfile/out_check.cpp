#include "lib/outfile/out_check.hpp"

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Where an output would land. Two outputs clash when their keys are equal.
struct OutputKey {
  enum Kind { kNone, kStandardOutput, kFile, kNewName } kind = kNone;
  dev_t dev = 0;
  ino_t ino = 0;
  std::string name;  ///< kNewName: the last part of the name, in directory dev/ino
  bool operator==(const OutputKey &o) const {
    return kind != kNone && kind == o.kind && dev == o.dev && ino == o.ino && name == o.name;
  }
};

OutputKey file_key(const struct stat &st) {
  OutputKey k;
  if (S_ISCHR(st.st_mode)) return k;  // /dev/null, a terminal: shared freely
  k.kind = OutputKey::kFile;
  k.dev = st.st_dev;
  k.ino = st.st_ino;
  return k;
}

OutputKey key_of(const std::string &path) {
  struct stat st;
  if (path == "-") {
    if (fstat(STDOUT_FILENO, &st) == 0 && !S_ISCHR(st.st_mode)) return file_key(st);
    OutputKey k;
    k.kind = OutputKey::kStandardOutput;
    return k;
  }
  if (stat(path.c_str(), &st) == 0 || lstat(path.c_str(), &st) == 0) return file_key(st);
  // Not there yet: the directory it would be made in and its last part.
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  OutputKey k;
  k.kind = OutputKey::kNewName;
  k.name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (stat(dir.c_str(), &st) == 0) {
    k.dev = st.st_dev;
    k.ino = st.st_ino;
  } else {
    k.name = path;  // the directory is missing: the names as given
  }
  return k;
}

// Whether `path` is a regular file that starts like a capture. A file we
// may not read is not judged here: opening it for the output fails, or
// (through a planted link) replaces only the link.
bool is_capture_file(const std::string &path) {
  if (path == "-") return false;
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  unsigned char head[4];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    do {
      n = pread(fd, head, sizeof head, 0);
    } while (n < 0 && errno == EINTR);
  }
  close(fd);
  return n == static_cast<ssize_t>(sizeof head) && capture_magic(head, sizeof head);
}

}  // namespace

bool capture_magic(const unsigned char *b, size_t len) {
  if (len < 4) return false;
  const uint32_t be = static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
                      static_cast<uint32_t>(b[2]) << 8 | b[3];
  const uint32_t le = __builtin_bswap32(be);
  for (const uint32_t magic : {0xA1B2C3D4u,     // microseconds
                               0xA1B23C4Du,     // nanoseconds
                               0xA1B2CD34u,     // Kuznetzov's patched format
                               0xA12B3C4Du}) {  // Navtel
    if (be == magic || le == magic) return true;
  }
  return be == 0x0A0D0D0Au;  // pcapng section header: the same in both orders
}

std::string output_refusal(int input_fd, const std::vector<OutputUse> &uses) {
  OutputKey input;
  struct stat st;
  if (input_fd >= 0 && fstat(input_fd, &st) == 0) input = file_key(st);
  std::vector<OutputKey> keys;
  for (const OutputUse &u : uses) keys.push_back(key_of(u.path));
  for (size_t i = 0; i < uses.size(); ++i) {
    const std::string named = uses[i].option + " " + uses[i].path;
    if (keys[i] == input) return named + ": is the input file";
    for (size_t j = 0; j < i; ++j) {
      if (keys[i] == keys[j]) return named + ": is also the output of " + uses[j].option;
    }
    if (is_capture_file(uses[i].path)) return named + ": is a capture file, not written over";
  }
  return {};
}
