#include "tests/support/netns.hpp"

#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/support/environment.hpp"

namespace testkit {

namespace {

std::string ip_program() {
  const std::string ip = system_program("ip");
  return ip.empty() ? "ip" : ip;
}

std::string joined(const std::vector<std::string> &argv) {
  std::string line;
  for (const std::string &a : argv) {
    line += (line.empty() ? "" : " ") + a;
  }
  return line;
}

}  // namespace

NetNamespace::NetNamespace(const std::string &prefix) : name_(unique_name(prefix)) {
  const RunResult r = run_program({ip_program(), "netns", "add", name_});
  if (r.status != 0) {
    error_ = "ip netns add " + name_ + ": " + r.err;
    fprintf(stderr, "%s", error_.c_str());
    return;
  }
  created_ = true;
  // Interfaces made later are brought up by the tests that need them.
  ok_ = ip({"link", "set", "lo", "up"});
  if (!ok_) {
    error_ = "ip -n " + name_ + " link set lo up failed";
  }
}

NetNamespace::~NetNamespace() {
  if (created_) {
    run_program({ip_program(), "netns", "delete", name_});
  }
}

std::vector<std::string> NetNamespace::inside(const std::vector<std::string> &argv) const {
  std::vector<std::string> all = {ip_program(), "netns", "exec", name_};
  all.insert(all.end(), argv.begin(), argv.end());
  return all;
}

RunResult NetNamespace::exec(const std::vector<std::string> &argv,
                             const RunOptions &options) const {
  return run_program(inside(argv), options);
}

int NetNamespace::run(const std::vector<std::string> &argv) const {
  return exec(argv).status;
}

bool NetNamespace::ip(const std::vector<std::string> &args) const {
  std::vector<std::string> argv = {ip_program(), "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  const RunResult r = run_program(argv);
  if (r.status != 0) {
    fprintf(stderr, "%s: %s", joined(argv).c_str(), r.err.c_str());
  }
  return r.status == 0;
}

int NetNamespace::if_index(const std::string &interface) const {
  const RunResult r = exec({"cat", "/sys/class/net/" + interface + "/ifindex"});
  return r.status == 0 ? atoi(r.out.c_str()) : -1;
}

EnteredNamespace::EnteredNamespace(const NetNamespace &ns) {
  // A thread has its own network namespace, hence thread-self and not self. The descriptor is kept
  // open as the way back.
  original_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  const int target = open(("/run/netns/" + ns.name()).c_str(), O_RDONLY | O_CLOEXEC);
  ok_ = original_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
  // The thread stays in the namespace without this descriptor.
  if (target >= 0) {
    close(target);
  }
}

// Must run on the thread that ran the constructor, since setns moves only its caller.
EnteredNamespace::~EnteredNamespace() {
  if (ok_) {
    setns(original_, CLONE_NEWNET);
  }
  if (original_ >= 0) {
    close(original_);
  }
}

}  // namespace testkit
