#include "da2vidu/da2vidu.hpp"
#include "da2vidu/test_dev_entry.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

std::string read_file(const std::string &path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return "<cannot open>";
  }
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

TEST(Da2viduOpenDescriptor, DevDeviceIsOpenedForReadAndWriteAndNotHandedOn) {
  de2_handle handle = {"null", -1, 0};
  testing::internal::CaptureStderr();
  ASSERT_EQ(openDescriptor(&handle), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_GE(handle.fd, 0);
  EXPECT_EQ(fcntl(handle.fd, F_GETFL) & O_ACCMODE, O_RDWR);
  EXPECT_TRUE(fcntl(handle.fd, F_GETFD) & FD_CLOEXEC);
  struct stat opened, named;
  ASSERT_EQ(fstat(handle.fd, &opened), 0);
  ASSERT_EQ(stat("/dev/null", &named), 0);
  EXPECT_EQ(opened.st_rdev, named.st_rdev);
  EXPECT_EQ(closeDescriptor(&handle), 0);
  EXPECT_EQ(fcntl(handle.fd, F_GETFD), -1) << "descriptor still open after closeDescriptor";
}

// A zero-filled handle has is_netdev 0 and is opened as a /dev device.
TEST(Da2viduOpenDescriptor, MissingDevDeviceIsNotCreated) {
  std::string name = "de2-missing-" + std::to_string(getpid());
  de2_handle handle = {name.c_str(), 12345, 0};
  testing::internal::CaptureStderr();
  EXPECT_EQ(openDescriptor(&handle), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "fileno: creating descriptor: No such file or directory\n");
  EXPECT_EQ(handle.fd, -1);
  EXPECT_NE(access(("/dev/" + name).c_str(), F_OK), 0) << "/dev/" << name << " was created";
  unlink(("/dev/" + name).c_str());
  // Closing after the failed open is harmless and returns 0.
  EXPECT_EQ(closeDescriptor(&handle), 0);
  EXPECT_EQ(handle.fd, -1);
}

TEST(Da2viduOpenDescriptor, ExistingDevEntryIsNotTruncated) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to create an entry under /dev";
  }
  TestDevEntry entry("de2keep", "register contents");
  ASSERT_TRUE(entry.ok()) << entry.path();
  de2_handle handle = {entry.name().c_str(), -1, 0};
  ASSERT_EQ(openDescriptor(&handle), 0);
  closeDescriptor(&handle);
  EXPECT_EQ(read_file(entry.path()), "register contents");
}

// A relative path below /dev, as check_iface takes it, opens the device
// there; the register file reads back what was written through it.
TEST(Da2viduOpenDescriptor, DevPathBelowDevOpensTheDeviceThere) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to create a directory under /dev";
  }
  const std::string dir = "de2sub" + std::to_string(getpid());
  ASSERT_EQ(mkdir(("/dev/" + dir).c_str(), 0700), 0);
  const std::string name = dir + "/regs";
  const int made = open(("/dev/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(made, 0);
  ASSERT_EQ(write(made, "kept", 4), 4);
  close(made);
  de2_handle handle = {name.c_str(), -1, 0};
  testing::internal::CaptureStderr();
  const int rc = openDescriptor(&handle);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(rc, 0);
  EXPECT_GE(handle.fd, 0);
  if (handle.fd >= 0) {
    EXPECT_EQ(pwrite(handle.fd, "!", 1, 4), 1);
    closeDescriptor(&handle);
  }
  EXPECT_EQ(read_file("/dev/" + name), "kept!");
  unlink(("/dev/" + name).c_str());
  rmdir(("/dev/" + dir).c_str());
}

// openDescriptor does not run check_iface, so it keeps a name that does not
// stay below /dev from reaching outside it on its own.
TEST(Da2viduOpenDescriptor, DevPathOutsideDevIsRefused) {
  for (const char *name : {"../dev/null", "..", "", "net/../null", "/dev/null", "/../dev/null",
                           "pts/../../dev/null"}) {
    de2_handle handle = {name, 12345, 0};
    testing::internal::CaptureStderr();
    EXPECT_EQ(openDescriptor(&handle), -1) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "fileno: creating descriptor: Invalid argument\n")
        << name;
    EXPECT_EQ(handle.fd, -1) << name;
  }
}

// No descriptor left for the socket: its perror line, and -1 in fd.
TEST(Da2viduOpenDescriptor, SocketThatCannotBeMadeLeavesMinusOne) {
  de2_handle handle = {"lo", 12345, 1};
  testing::internal::CaptureStderr();
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  struct rlimit none = saved;
  none.rlim_cur = static_cast<rlim_t>(lowest_free);  // every new descriptor fails
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  const int rc = openDescriptor(&handle);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "socket: creating socket: Too many open files\n");
  EXPECT_EQ(rc, -1);
  EXPECT_EQ(handle.fd, -1);
}

// The network open chooses its path by the effective user id, the one the
// kernel checks SO_BINDTODEVICE against: a set-user-ID root caller (real id
// another user's, effective id 0) binds to the device, and a caller whose
// effective id is another user's binds by address even when its real id is
// 0. The ids are switched in this process (the saved id stays 0, so they
// can be switched back) around one open of lo.
TEST(Da2viduOpenDescriptor, PathIsChosenByTheEffectiveUserId) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to run with real and effective user ids apart";
  }
  struct Case {
    uid_t real, effective;
    std::string device, bound;  // SO_BINDTODEVICE and the bound address after the open
  } cases[] = {
      {65534, 0, "lo", "0.0.0.0"},
      {0, 65534, "", "127.0.0.1"},
  };
  for (const Case &c : cases) {
    de2_handle handle = {"lo", -1, 1};
    testing::internal::CaptureStderr();
    ASSERT_EQ(setresuid(c.real, c.effective, 0), 0);
    const int rc = openDescriptor(&handle);
    ASSERT_EQ(setresuid(0, 0, 0), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 0) << "real " << c.real << " effective " << c.effective << ": " << err;
    EXPECT_EQ(err, "") << "real " << c.real << " effective " << c.effective;
    char device[IFNAMSIZ + 1] = {};
    socklen_t len = IFNAMSIZ;
    EXPECT_EQ(getsockopt(handle.fd, SOL_SOCKET, SO_BINDTODEVICE, device, &len), 0);
    struct sockaddr_in local = {};
    socklen_t addrlen = sizeof local;
    EXPECT_EQ(getsockname(handle.fd, reinterpret_cast<struct sockaddr *>(&local), &addrlen), 0);
    char bound[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &local.sin_addr, bound, sizeof bound);
    EXPECT_EQ(device, c.device) << "real " << c.real << " effective " << c.effective;
    EXPECT_EQ(bound, c.bound) << "real " << c.real << " effective " << c.effective;
    closeDescriptor(&handle);
  }
}

}  // namespace
