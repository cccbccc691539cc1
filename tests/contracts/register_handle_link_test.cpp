// The register library as a C program of another build calls it: with its
// own declaration of the device handle, in the field order other builds lay
// it out (name, fd, is_netdev), not the project's da2vidu.hpp. Each call
// below touches one field, so a field that moves in the library's handle
// is read or written at the wrong place and the check names it.
#include <fcntl.h>
#include <stdint.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct PlatformHandle {
  const char *name;
  int fd;
  int is_netdev;
};

}  // namespace

extern "C" {
int check_iface(PlatformHandle *handle);
int closeDescriptor(PlatformHandle *handle);
void printHello(PlatformHandle *handle, int *val);
}

namespace {

TEST(RegisterHandleLayout, CheckIfaceSetsIsNetdevAndLeavesTheRestAlone) {
  // "lo" is listed under /sys/class/net on every Linux machine.
  const char *name = "lo";
  PlatformHandle h{name, 4321, 7};
  ASSERT_EQ(check_iface(&h), 0);
  EXPECT_EQ(h.is_netdev, 1);
  EXPECT_EQ(h.fd, 4321);
  EXPECT_EQ(h.name, name);

  // /dev/null is not a network interface: the flag goes to 0.
  const char *dev = "null";
  PlatformHandle d{dev, 4321, 7};
  ASSERT_EQ(check_iface(&d), 0);
  EXPECT_EQ(d.is_netdev, 0);
  EXPECT_EQ(d.fd, 4321);
}

TEST(RegisterHandleLayout, CloseDescriptorClosesTheFdField) {
  // The flag holds a descriptor number too (any nonzero value is a valid
  // flag), so a library that takes the flag's place for fd closes the
  // wrong one, not standard output.
  int fd_field[2], flag_field[2];
  ASSERT_EQ(pipe(fd_field), 0);
  ASSERT_EQ(pipe(flag_field), 0);
  PlatformHandle h{"lo", fd_field[0], flag_field[0]};
  EXPECT_EQ(closeDescriptor(&h), 0);
  EXPECT_EQ(fcntl(fd_field[0], F_GETFD), -1)
      << "descriptor " << fd_field[0] << " in fd is still open";
  EXPECT_NE(fcntl(flag_field[0], F_GETFD), -1)
      << "descriptor " << flag_field[0] << " in is_netdev was closed";
  EXPECT_EQ(h.fd, fd_field[0]);
  EXPECT_EQ(h.is_netdev, flag_field[0]);
  close(fd_field[1]);
  close(flag_field[0]);
  close(flag_field[1]);
}

TEST(RegisterHandleLayout, PrintHelloReadsTheNameField) {
  PlatformHandle h{"zo2v0", -1, 0};
  int val = 3;
  testing::internal::CaptureStdout();
  printHello(&h, &val);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Hello world. Name=zo2v0 val=3\n");
  EXPECT_EQ(val, 10);
}

}  // namespace
