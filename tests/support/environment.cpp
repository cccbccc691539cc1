/*
 * Finds programs and names for a test from the environment, the file system and the process's IDs.
 * Paths into the build all start from build_dir(), which reads its variable on each call.
 */
#include "tests/support/environment.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <fstream>

namespace testkit {

std::string build_dir() {
  const char *dir = getenv("QM_BUILD_DIR");
  // An empty variable counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : QM_TESTKIT_BUILD_DIR;
}

std::string program_path(const std::string &name) {
  return build_dir() + "/bin/" + name;
}

std::string test_program_path(const std::string &name) {
  return build_dir() + "/test-bin/" + name;
}

std::string system_program(const std::string &name) {
  for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

std::string unique_name(const std::string &prefix) {
  // The count separates names within a process, across threads too, as in qm1234x0 and qm1234x1.
  static std::atomic<int> count{0};
  return prefix + std::to_string(getpid()) + "x" + std::to_string(count++);
}

bool is_root() {
  return geteuid() == 0;
}

std::string needs_root(const std::string &what) {
  return is_root() ? "" : "needs root " + what;
}

std::string cpu_model() {
  std::ifstream in("/proc/cpuinfo");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("model name", 0) == 0 && line.find(':') != std::string::npos) {
      // Skips the colon and the space after it.
      return line.substr(line.find(':') + 2);
    }
  }
  return "unknown processor";
}

}  // namespace testkit
