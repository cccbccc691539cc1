/*
 * Answers questions about the surroundings of a test from the environment, the file system and the
 * process's IDs. Program paths are built on buildDir(), so one variable redirects them all, and no
 * check is made that the programs exist.
 */
#include "tests/support/environment.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>

namespace testkit {

std::string buildDir() {
  const char *dir = getenv("QM_BUILD_DIR");
  // A variable set to an empty string counts as unset.
  return dir != nullptr && *dir != '\0' ? dir : QM_TESTKIT_BUILD_DIR;
}

std::string programPath(const std::string &name) { return buildDir() + "/bin/" + name; }

std::string testProgramPath(const std::string &name) { return buildDir() + "/test-bin/" + name; }

std::string systemProgram(const std::string &name) {
  for (const char *dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
    const std::string path = std::string(dir) + "/" + name;
    if (access(path.c_str(), X_OK) == 0) {
      return path;
    }
  }
  return "";
}

std::string uniqueName(const std::string &prefix) {
  // Atomic and shared by all prefixes, so threads never draw the same number: "kt" in process 1234
  // gives kt1234x0, then perhaps kt1234x1.
  static std::atomic<int> count{0};
  return prefix + std::to_string(getpid()) + "x" + std::to_string(count++);
}

bool isRoot() { return geteuid() == 0; }

std::string needsRoot(const std::string &what) { return isRoot() ? "" : "needs root " + what; }

}  // namespace testkit
