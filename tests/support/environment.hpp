// Where a test runs: the build under test and its programs, programs of the
// system, names no other test run uses, and whether it runs as root.
#pragma once

#include <string>

namespace testkit {

/// The build under test: $QM_BUILD_DIR (set by CTest), else the build
/// directory this library was compiled in.
std::string buildDir();

/// build/bin/NAME: a program of the build under test.
std::string programPath(const std::string &name);

/// build/test-bin/NAME: a helper program built for the tests.
std::string testProgramPath(const std::string &name);

/// Path of NAME in /usr/sbin, /usr/bin, /sbin or /bin, or "" when none has it.
std::string systemProgram(const std::string &name);

/// PREFIX, this process's ID, "x" and a count: unique to this test run, and
/// short enough for an interface name when PREFIX has at most 4 characters.
std::string uniqueName(const std::string &prefix);

/// Whether this process runs as root (effective user ID 0).
bool isRoot();

/// For a test that needs root: "" as root, else "needs root " + what, the
/// reason to print when it skips.
std::string needsRoot(const std::string &what);

}  // namespace testkit
