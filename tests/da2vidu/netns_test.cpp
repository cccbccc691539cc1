// The register library against the real kernel, in private network
// namespaces with veth interfaces named like a board interface.
#include "tests/da2vidu/harness.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace testkit;

const char kNobody[] = "65534";

struct ProbeCase {
  std::vector<std::string> args;  ///< de2probe arguments
  std::string out;
  std::string err;
};

std::string joined(const std::vector<std::string> &args) {
  std::string out;
  for (const std::string &a : args) out += "\"" + a + "\" ";
  return out;
}

class Da2viduNetns : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason = needs_root("for network namespaces and /dev entries");
    if (!reason.empty()) GTEST_SKIP() << reason;
    ns_ = std::make_unique<NetNamespace>("de2t");
    ASSERT_TRUE(ns_->ok());
  }

  void add_veth(const std::string &name, const std::string &peer) {
    ASSERT_TRUE(ns_->ip({"link", "add", name, "type", "veth", "peer", "name", peer}));
  }

  void expect_probes(const std::vector<ProbeCase> &cases) {
    for (const ProbeCase &c : cases) {
      std::vector<std::string> argv = {test_program_path("de2probe")};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      RunResult r = ns_->exec(argv);
      EXPECT_EQ(r.status, 0) << joined(c.args) << r.err;
      EXPECT_EQ(r.out, c.out) << joined(c.args);
      EXPECT_EQ(r.err, c.err) << joined(c.args);
    }
  }

  // Held by pointer so that the namespace is made only after the root check.
  std::unique_ptr<NetNamespace> ns_;
};

TEST_F(Da2viduNetns, ClassifiesInterfacesAndDevEntries) {
  add_veth("zo2v0", "zo2v1");
  std::string both = unique_name("de2b");  // an interface and a /dev entry
  add_veth(both, unique_name("de2p"));
  DevFile both_dev(both);
  DevFile dev_only(unique_name("de2d"));
  std::string base = unique_name("de2l");
  DevFile sixteen(base + std::string(16 - base.size(), 'x'));
  DevFile seventeen(base + std::string(17 - base.size(), 'x'));
  ASSERT_TRUE(both_dev.ok() && dev_only.ok() && sixteen.ok() && seventeen.ok());
  std::string missing = unique_name("de2n");

  auto found = [](const std::string &name, int netdev) {
    return ProbeCase{
        {name, "check"},
        "check 0 is_netdev=" + std::to_string(netdev) + "\n",
        std::string(netdev ? "Found net device: " : "Found dev device: ") + name + "\n"};
  };
  auto refused = [](const std::string &name, const std::string &line) {
    return ProbeCase{{name, "check"}, "check -1 is_netdev=7\n", line + name + "\n"};
  };
  expect_probes({
      found("zo2v0", 1),
      found("zo2v1", 1),
      found(both, 1),  // a network interface wins over /dev
      found(dev_only.name(), 0),
      found(sixteen.name(), 0),
      refused(seventeen.name(), "Interface name is too long: "),
      refused(missing, "Can't find device: "),
      // Not one file name: these would otherwise find /sys/class/net/zo2v0.
      refused("zo2v0/", "Can't find device: "),
      refused("../net/zo2v0", "Can't find device: "),
      refused("", "Can't find device: "),
      refused(".", "Can't find device: "),
      refused("..", "Can't find device: "),
  });
}

TEST_F(Da2viduNetns, RootOpenBindsToTheDeviceWithoutWalkingIndexes) {
  // A gap in the indexes ahead of the interface and no IPv4 address: neither
  // matters to SO_BINDTODEVICE.
  add_veth("de2gapa", "de2gapb");
  add_veth("zo2v0", "zo2v1");
  ASSERT_TRUE(ns_->ip({"link", "del", "de2gapa"}));
  expect_probes({
      {{"zo2v0", "check", "open", "close"},
       "check 0 is_netdev=1\nopen 0 fd=socket device=zo2v0 bound=0.0.0.0\nclose 0 closed\n",
       "Found net device: zo2v0\n"},
      // No such interface: the socket stays in fd until closeDescriptor.
      {{"de2none", "net", "open", "close"},
       "open -1 fd=socket device= bound=0.0.0.0\nclose 0 closed\n",
       "setsockopt: setting SO_BINDTODEVICE: No such device\n"},
  });
}

TEST_F(Da2viduNetns, UnprivilegedOpenBindsToTheInterfaceAddress) {
  add_veth("zo2v0", "zo2v1");
  expect_probes({
      {{"--uid", kNobody, "zo2v0", "check", "open", "close"},
       "check 0 is_netdev=1\nopen -1 fd=socket device= bound=0.0.0.0\nclose 0 closed\n",
       "Found net device: zo2v0\n"
       "ioctl: calling SIOCGIFADDR: Cannot assign requested address\n"
       "Unable to find IP address for device: zo2v0\n"
       "Either run this program as root or ask an administrator\n"
       "to assign an IP address to the device\n"},
      {{"--uid", kNobody, "de2none", "net", "open", "close"},
       "open -1 fd=socket device= bound=0.0.0.0\nclose 0 closed\n",
       "Can't find device: de2none\n"},
  });
  ASSERT_TRUE(ns_->ip({"addr", "add", "10.77.0.1/24", "dev", "zo2v0"}));
  ASSERT_TRUE(ns_->ip({"link", "set", "zo2v0", "up"}));
  expect_probes({
      {{"--uid", kNobody, "zo2v0", "check", "open", "close"},
       "check 0 is_netdev=1\nopen 0 fd=socket device= bound=10.77.0.1\nclose 0 closed\n",
       "Found net device: zo2v0\n"},
  });
}

// Deleted interfaces leave gaps in the index sequence; counting up from 1
// would stop at the first one.
TEST_F(Da2viduNetns, UnprivilegedOpenFindsTheInterfaceBehindAGap) {
  add_veth("de2gapa", "de2gapb");
  add_veth("de2keepa", "de2keepb");
  add_veth("zo2v0", "zo2v1");
  int gap = ns_->if_index("de2gapa");
  ASSERT_TRUE(ns_->ip({"link", "del", "de2gapa"}));
  ASSERT_TRUE(ns_->ip({"addr", "add", "10.77.0.1/24", "dev", "zo2v0"}));
  ASSERT_GT(gap, 1);
  ASSERT_EQ(ns_->if_index("de2gapa"), -1);
  ASSERT_GT(ns_->if_index("de2keepa"), gap) << "the gap is not in the middle";
  ASSERT_GT(ns_->if_index("zo2v0"), ns_->if_index("de2keepa"));
  expect_probes({
      {{"--uid", kNobody, "zo2v0", "check", "open", "close"},
       "check 0 is_netdev=1\nopen 0 fd=socket device= bound=10.77.0.1\nclose 0 closed\n",
       "Found net device: zo2v0\n"},
  });
}

// veth has no register requests: every one fails with the library's perror
// line and leaves the caller's word alone, as root and as another user.
TEST_F(Da2viduNetns, VethRefusesRegisterRequests) {
  add_veth("zo2v0", "zo2v1");
  ASSERT_TRUE(ns_->ip({"addr", "add", "10.77.0.1/24", "dev", "zo2v0"}));
  const std::string refused = "sendpacket: ioctl failed: Operation not supported\n";
  for (std::vector<std::string> who :
       {std::vector<std::string>{}, std::vector<std::string>{"--uid", kNobody}}) {
    std::vector<std::string> args = who;
    for (const char *a :
         {"zo2v0", "net", "open", "read", "0x400000", "write", "0x10", "5", "close"}) {
      args.push_back(a);
    }
    std::string bound = who.empty() ? "device=zo2v0 bound=0.0.0.0" : "device= bound=10.77.0.1";
    expect_probes(
        {{args, "open 0 fd=socket " + bound + "\nread -1 0xdeadbeef\nwrite -1\nclose 0 closed\n",
          refused + refused}});
  }
}

}  // namespace
