#include "da2vidu/da2vidu.hpp"
#include "da2vidu/test_dev_entry.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

struct CheckResult {
  int rc;
  int is_netdev;
  std::string err;
};

// Runs check_iface on `name` with is_netdev preset to 7, so that a result
// which leaves the flag alone shows as 7.
CheckResult check(const std::string &name) {
  de2_handle handle = {name.c_str(), -1, 7};
  testing::internal::CaptureStderr();
  int rc = check_iface(&handle);
  return {rc, handle.is_netdev, testing::internal::GetCapturedStderr()};
}

struct Case {
  std::string name;
  int rc;
  int is_netdev;
  std::string err;
};

void expect_cases(const std::vector<Case> &cases) {
  for (const Case &c : cases) {
    CheckResult got = check(c.name);
    EXPECT_EQ(got.rc, c.rc) << "name \"" << c.name << "\"";
    EXPECT_EQ(got.is_netdev, c.is_netdev) << "name \"" << c.name << "\"";
    EXPECT_EQ(got.err, c.err) << "name \"" << c.name << "\"";
  }
}

TEST(Da2viduCheckIface, ClassifiesEntriesThatExistOnEveryHost) {
  std::string missing = "de2-none-" + std::to_string(getpid());
  expect_cases({
      {"lo", 0, 1, "Found net device: lo\n"},
      {"null", 0, 0, "Found dev device: null\n"},
      {"pts", 0, 0, "Found dev device: pts\n"},  // a directory counts too
      {missing, -1, 7, "Can't find device: " + missing + "\n"},
  });
}

// A relative path below /dev is a device there when it exists; names that
// would climb out of /dev, or are not a canonical path, are refused before
// any path is tried ("/dev/" + "../dev/null" is /dev/null, and
// "/dev/" + "/../etc" is /etc).
TEST(Da2viduCheckIface, TakesPathsBelowDevAndRefusesTheRest) {
  expect_cases({
      {"", -1, 7, "Can't find device: \n"},
      {".", -1, 7, "Can't find device: .\n"},
      {"..", -1, 7, "Can't find device: ..\n"},
      {"../dev/null", -1, 7, "Can't find device: ../dev/null\n"},
      {"pts/..", -1, 7, "Can't find device: pts/..\n"},
      {"pts/../null", -1, 7, "Can't find device: pts/../null\n"},
      {"/null", -1, 7, "Can't find device: /null\n"},
      {"/dev/null", -1, 7, "Can't find device: /dev/null\n"},
      {"null/", -1, 7, "Can't find device: null/\n"},
      {"pts/", -1, 7, "Can't find device: pts/\n"},  // /dev/pts/ exists
      {"./null", -1, 7, "Can't find device: ./null\n"},
      {"pts//ptmx", -1, 7, "Can't find device: pts//ptmx\n"},
      {"pts/./ptmx", -1, 7, "Can't find device: pts/./ptmx\n"},
      // Below /dev and there: taken, as a /dev device.
      {"pts/ptmx", 0, 0, "Found dev device: pts/ptmx\n"},
      // A file of interface lo, not an interface; nothing of that name
      // under /dev either.
      {"lo/address", -1, 7, "Can't find device: lo/address\n"},
      {"pts/de2-none", -1, 7, "Can't find device: pts/de2-none\n"},
      // Dots inside a component are part of an ordinary name.
      {"pts/..x", -1, 7, "Can't find device: pts/..x\n"},
  });
}

TEST(Da2viduCheckIface, TakesTheTunDeviceBelowDevNet) {
  struct stat st;
  if (stat("/dev/net/tun", &st) != 0) {
    GTEST_SKIP() << "no /dev/net/tun on this machine";
  }
  expect_cases({{"net/tun", 0, 0, "Found dev device: net/tun\n"}});
}

TEST(Da2viduCheckIface, LengthLimitIsSixteenCharacters) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to create a 16-character entry under /dev";
  }
  // 16 characters in all: prefix, pid, padding.
  std::string prefix = "de2len";
  std::string pid = std::to_string(getpid());
  TestDevEntry entry(prefix + std::string(16 - prefix.size() - pid.size(), 'x'));
  ASSERT_TRUE(entry.ok()) << entry.path();
  ASSERT_EQ(entry.name().size(), 16u);
  TestDevEntry longer(prefix + std::string(17 - prefix.size() - pid.size(), 'x'));
  ASSERT_TRUE(longer.ok()) << longer.path();
  ASSERT_EQ(longer.name().size(), 17u);
  expect_cases({
      {entry.name(), 0, 0, "Found dev device: " + entry.name() + "\n"},
      // Refused though it exists: no path is tried.
      {longer.name(), -1, 7, "Interface name is too long: " + longer.name() + "\n"},
      // The length test comes first, also for a name holding '/'.
      {"../../../../../etc", -1, 7, "Interface name is too long: ../../../../../etc\n"},
  });
}

TEST(Da2viduCheckIface, AnyKindOfFileUnderDevCounts) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to create an entry under /dev";
  }
  TestDevEntry plain("de2plain");
  ASSERT_TRUE(plain.ok()) << plain.path();
  expect_cases({{plain.name(), 0, 0, "Found dev device: " + plain.name() + "\n"}});
}

}  // namespace
