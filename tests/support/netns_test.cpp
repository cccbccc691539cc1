// Network namespaces on the real kernel (root only): made and deleted, with
// interfaces seen inside and not outside, by programs and by this thread.
#include "tests/support/netns.hpp"

#include <net/if.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "tests/support/environment.hpp"

namespace {

TEST(NetNamespace, InterfacesLiveInsideAndTheNamespaceGoesAtTheEnd) {
  const std::string reason = testkit::needs_root("for network namespaces");
  if (!reason.empty()) {
    GTEST_SKIP() << reason;
  }
  std::string name;
  const std::string veth = testkit::unique_name("kt"), peer = testkit::unique_name("kt");
  {
    testkit::NetNamespace ns("ktns");
    ASSERT_TRUE(ns.ok()) << ns.error();
    name = ns.name();
    EXPECT_EQ(access(("/run/netns/" + name).c_str(), F_OK), 0);
    ASSERT_TRUE(ns.ip({"link", "add", veth, "type", "veth", "peer", "name", peer}));
    EXPECT_FALSE(ns.ip({"link", "add", veth, "type", "veth", "peer", "name", peer}));
    EXPECT_GT(ns.if_index(veth), 1);
    EXPECT_EQ(ns.if_index("nosuchif0"), -1);
    EXPECT_EQ(if_nametoindex(veth.c_str()), 0u) << "the interface is outside the namespace";

    const testkit::RunResult up = ns.exec({"cat", "/sys/class/net/lo/operstate"});
    EXPECT_EQ(up.status, 0) << up.err;
    EXPECT_EQ(up.out, "unknown\n");  // loopback up: its state is "unknown", down is "down"
    EXPECT_EQ(ns.run({"/bin/sh", "-c", "exit 3"}), 3);
    {
      testkit::EnteredNamespace inside(ns);
      ASSERT_TRUE(inside.ok());
      EXPECT_EQ(if_nametoindex(veth.c_str()), static_cast<unsigned>(ns.if_index(veth)));
      // A program started from this thread is inside too.
      EXPECT_EQ(
          testkit::run_program({"cat", "/proc/self/net/dev"}).out.find(veth) != std::string::npos,
          true);
    }
    EXPECT_EQ(if_nametoindex(veth.c_str()), 0u) << "the thread did not come back";
  }
  EXPECT_NE(access(("/run/netns/" + name).c_str(), F_OK), 0) << name << " was not deleted";
}

}  // namespace
