// What the register library does with answers that no real driver or
// kernel here can be made to give on demand: a register request with a
// positive result, and an interface that goes away in the middle of the
// walk over the interfaces. de2intercept gives them through the same
// request filter de2drv uses, around an unchanged de2probe.
#include "tests/da2vidu/harness.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace testkit;

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Only a zero result is success: a positive one fails like a negative one,
// with the library's line and the caller's word left alone. On both paths.
TEST(Da2viduSeams, RegisterRequestWithAPositiveResultFails) {
  struct Path {
    std::vector<std::string> probe;  // name and kind
    std::string opened;              // how the open line starts
  } paths[] = {
      {{"null", "dev"}, "open 0 fd=file"},
      {{"lo", "net"}, "open 0 fd=socket"},  // bound by device or by address
  };
  struct Case {
    std::string result;
    bool ok;
  } cases[] = {{"0", true}, {"1", false}, {"2147483647", false}};
  for (const Path &p : paths) {
    for (const Case &c : cases) {
      std::vector<std::string> argv = {test_program_path("de2intercept"), "answer", c.result, "--",
                                       test_program_path("de2probe")};
      argv =
          concat(concat(argv, p.probe), {"open", "read", "0x100", "write", "0x100", "5", "close"});
      RunResult r = run_program(argv);
      const std::string what = p.probe[0] + " answering " + c.result;
      EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
      ASSERT_EQ(r.out.rfind(p.opened, 0), 0u) << what << "\n" << r.out << r.err;
      const std::string out = r.out.substr(r.out.find('\n') + 1);
      if (c.ok) {
        EXPECT_EQ(out, "read 0 0x00000000\nwrite 0\nclose 0 closed\n") << what;
        EXPECT_EQ(r.err, "") << what;
      } else {
        EXPECT_EQ(out, "read -1 0xdeadbeef\nwrite -1\nclose 0 closed\n") << what;
        // errno is whatever it was: a successful call does not set it.
        const std::string prefix = "sendpacket: ioctl failed: ";
        size_t second = r.err.find('\n') + 1;
        EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << what << "\n" << r.err;
        EXPECT_EQ(r.err.compare(second, prefix.size(), prefix), 0) << what << "\n" << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << what << "\n" << r.err;
      }
    }
  }
}

// Another user's open walks the kernel's list of interfaces. One that is
// deleted after the list was taken fails its SIOCGIFNAME; the walk goes on
// past it (and past its veth peer, gone with it) to the board interface.
TEST(Da2viduSeams, InterfaceDeletedDuringTheWalkIsPassedOver) {
  std::string reason = needs_root("for network namespaces");
  if (!reason.empty()) GTEST_SKIP() << reason;
  NetNamespace ns("de2t");
  ASSERT_TRUE(ns.ok());
  ASSERT_TRUE(ns.ip({"link", "add", "de2gona", "type", "veth", "peer", "name", "de2gonb"}));
  ASSERT_TRUE(ns.ip({"link", "add", "zo2v0", "type", "veth", "peer", "name", "zo2v1"}));
  ASSERT_TRUE(ns.ip({"addr", "add", "10.77.0.1/24", "dev", "zo2v0"}));
  ASSERT_LT(ns.if_index("de2gona"), ns.if_index("zo2v0")) << "the walk would not meet it first";
  RunResult r =
      ns.exec({test_program_path("de2intercept"), "vanish", "de2gona", "--",
               test_program_path("de2probe"), "--uid", "65534", "zo2v0", "check", "open", "close"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "check 0 is_netdev=1\nopen 0 fd=socket device= bound=10.77.0.1\nclose 0 closed\n");
  EXPECT_EQ(r.err, "Found net device: zo2v0\nde2intercept: de2gona deleted during the walk\n");
  EXPECT_EQ(ns.if_index("de2gona"), -1);
  EXPECT_EQ(ns.if_index("de2gonb"), -1);
}

}  // namespace
