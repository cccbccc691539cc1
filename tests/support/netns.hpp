// Private network namespaces for tests that need interfaces of their own
// (veth pairs, packet sockets) without touching the machine's (root only).
#pragma once

#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace testkit {

/// A network namespace made with `ip netns add`, named uniquely for this
/// test run, with its loopback up; deleted at the end. When it cannot be
/// made, ok() is false and error() says why (also printed on stderr).
class NetNamespace {
 public:
  /// The name is unique_name(prefix).
  explicit NetNamespace(const std::string &prefix = "qmt");
  ~NetNamespace();
  NetNamespace(const NetNamespace &) = delete;
  NetNamespace &operator=(const NetNamespace &) = delete;

  bool ok() const { return ok_; }
  const std::string &error() const { return error_; }
  const std::string &name() const { return name_; }

  /// argv run inside the namespace: ip netns exec NAME argv..., which also
  /// gives it a /sys of the namespace.
  std::vector<std::string> inside(const std::vector<std::string> &argv) const;
  /// Runs argv inside the namespace to its end.
  RunResult exec(const std::vector<std::string> &argv, const RunOptions &options = {}) const;
  /// Runs argv inside the namespace; its exit status.
  int run(const std::vector<std::string> &argv) const;
  /// ip -n NAME args...; false, with the command and its message on stderr,
  /// when it fails.
  bool ip(const std::vector<std::string> &args) const;
  /// The index of an interface inside the namespace; -1 when there is none.
  int if_index(const std::string &interface) const;

 private:
  std::string name_;
  std::string error_;
  bool created_ = false;
  bool ok_ = false;
};

/// Moves the calling thread into a namespace for as long as it lives, and
/// back at the end: sockets it opens, and programs it starts, belong to the
/// namespace. When that fails, ok() is false and the thread stays where it was.
class EnteredNamespace {
 public:
  explicit EnteredNamespace(const NetNamespace &ns);
  ~EnteredNamespace();
  EnteredNamespace(const EnteredNamespace &) = delete;
  EnteredNamespace &operator=(const EnteredNamespace &) = delete;

  bool ok() const { return ok_; }

 private:
  int original_ = -1;
  bool ok_ = false;
};

}  // namespace testkit
