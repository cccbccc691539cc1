#include "da2vidu/da2vidu.hpp"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

namespace {

// /dev/null takes no register requests, so every request on it fails the way
// a refusing driver's would.
class Da2viduRefusingDevice : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(openDescriptor(&handle_), 0); }
  void TearDown() override { closeDescriptor(&handle_); }
  de2_handle handle_ = {"null", -1, 0};
};

TEST_F(Da2viduRefusingDevice, FailedReadLeavesTheWordAndSaysWhy) {
  uint32_t word = 0xDEADBEEF;
  testing::internal::CaptureStderr();
  EXPECT_EQ(readReg(&handle_, 0x400000, &word), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sendpacket: ioctl failed: Inappropriate ioctl for device\n");
  EXPECT_EQ(word, 0xDEADBEEFu);
}

TEST_F(Da2viduRefusingDevice, FailedWriteReturnsMinusOne) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(writeReg(&handle_, 0x10, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "sendpacket: ioctl failed: Inappropriate ioctl for device\n");
}

// read_info ignores its reads' results: the id words keep their values, and
// every description word, left as it was by the failed read, is turned
// around in place all the same. Byte 119 is zero afterwards.
TEST_F(Da2viduRefusingDevice, ReadInfoAfterFailedReads) {
  de2_device_id = 0x11111111;
  de2_revision = 0x22222222;
  memset(de2_device_str, 'z', sizeof de2_device_str);
  memcpy(de2_device_str, "ABCDEFGH", 8);
  testing::internal::CaptureStderr();
  read_info(&handle_);
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(de2_device_id, 0x11111111u);
  EXPECT_EQ(de2_revision, 0x22222222u);
  EXPECT_EQ(std::string(de2_device_str, 8), "DCBAHGFE");
  EXPECT_EQ(std::string(de2_device_str + 8, 111), std::string(111, 'z'));
  EXPECT_EQ(de2_device_str[119], '\0');
  // One line per register of the block: id, revision, 28 description words.
  std::string line = "sendpacket: ioctl failed: Inappropriate ioctl for device\n";
  std::string expected;
  for (int i = 0; i < 30; ++i) {
    expected += line;
  }
  EXPECT_EQ(err, expected);
  memset(de2_device_str, 0, sizeof de2_device_str);
}

TEST(Da2viduPrintHello, PrintsNameAndValueThenSetsTen) {
  de2_handle handle = {"zo2v0", -1, 0};
  int val = 3;
  testing::internal::CaptureStdout();
  printHello(&handle, &val);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Hello world. Name=zo2v0 val=3\n");
  EXPECT_EQ(val, 10);
}

}  // namespace
