#include "da2vidu/da2vidu.hpp"
#include "da2vidu/test_dev_entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

std::string ReadFile(const std::string &path) {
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
  EXPECT_EQ(ReadFile(entry.path()), "register contents");
}

// openDescriptor does not run check_iface, so it keeps a name that is not a
// single file name from reaching outside /dev on its own.
TEST(Da2viduOpenDescriptor, DevPathOutsideDevIsRefused) {
  for (const char *name : {"../dev/null", "..", "", "net/../null"}) {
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

}  // namespace
