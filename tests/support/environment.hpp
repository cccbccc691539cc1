// Where a test runs: the build under test and its programs, programs of the
// system, names no other test run uses, and whether it runs as root.
#pragma once

#include <string>

namespace testkit {

/// The build under test: $QM_BUILD_DIR (set by CTest), else the build
/// directory this library was compiled in.
std::string build_dir();

/// build/bin/NAME: a program of the build under test.
std::string program_path(const std::string &name);

/// build/test-bin/NAME: a helper program built for the tests.
std::string test_program_path(const std::string &name);

/// Path of NAME in /usr/sbin, /usr/bin, /sbin or /bin, or "" when none has it.
std::string system_program(const std::string &name);

/// PREFIX, this process's ID, "x" and a count: unique to this test run, and
/// short enough for an interface name when PREFIX has at most 4 characters.
std::string unique_name(const std::string &prefix);

/// The processor's model name from /proc/cpuinfo, for a benchmark's
/// record of the machine; "unknown processor" when it has none.
std::string cpu_model();

/// Whether this process runs as root (effective user ID 0).
bool is_root();

/// For a test that needs root: "" as root, else "needs root " + what, the
/// reason to print when it skips.
std::string needs_root(const std::string &what);

}  // namespace testkit
