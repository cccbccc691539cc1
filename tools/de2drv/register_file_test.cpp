#include "tools/de2drv/register_file.hpp"
#include "tools/de2drv/register_place.hpp"
#include "tools/de2drv/register_requests.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace {

class De2drvRegisterFile : public testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/de2drv-test-XXXXXX";
    int tmp = mkstemp(path);
    ASSERT_GE(tmp, 0);
    close(tmp);
    path_ = path;
    fd_ = open_register_file(AT_FDCWD, path, geteuid(), &why_);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override {
    close(fd_);
    unlink(path_.c_str());
  }
  std::string path_;
  int fd_ = -1;
  std::string why_;
};

TEST_F(De2drvRegisterFile, RegistersLastAcrossOpensAndUnwrittenOnesReadZero) {
  ASSERT_EQ(write_register(fd_, 0x10, 0xCAFEF00D), 0);
  ASSERT_EQ(write_register(fd_, 0xFFFFFFFC, 0x12345678), 0);  // the very last register
  int again = open_register_file(AT_FDCWD, path_.c_str(), geteuid(), &why_);
  ASSERT_GE(again, 0);
  uint32_t value = 1;
  EXPECT_EQ(read_register(again, 0x10, &value), 0);
  EXPECT_EQ(value, 0xCAFEF00Du);
  EXPECT_EQ(read_register(again, 0xFFFFFFFC, &value), 0);
  EXPECT_EQ(value, 0x12345678u);
  for (uint32_t unwritten : {0x0u, 0x14u, 0x400000u, 0xFFFFFFF8u}) {
    value = 1;
    EXPECT_EQ(read_register(again, unwritten, &value), 0) << std::hex << unwritten;
    EXPECT_EQ(value, 0u) << std::hex << unwritten;
  }
  close(again);
}

TEST(De2drvDescription, FirstCharacterInTheMostSignificantByte) {
  uint32_t words[28];
  ASSERT_TRUE(pack_description("ABCDEF", words));
  EXPECT_EQ(words[0], 0x41424344u);
  EXPECT_EQ(words[1], 0x45460000u);
  for (int k = 2; k < 28; ++k) {
    EXPECT_EQ(words[k], 0u) << k;
  }
  std::string full(112, 'x');
  full.back() = 'y';
  ASSERT_TRUE(pack_description(full, words));
  EXPECT_EQ(words[27], 0x78787879u);
  EXPECT_FALSE(pack_description(std::string(113, 'x'), words));
}

TEST_F(De2drvRegisterFile, RequestsAsTheBoardDriverAnswersThem) {
  ASSERT_EQ(write_identification(fd_, {0xDE2, 7, "board"}), 0);
  struct Case {
    unsigned long code;
    uint32_t address;
    uint32_t value;
    int rc;
    uint32_t value_after;
  } cases[] = {
      {DE2_REG_READ, 0x400000, 0, 0, 0xDE2},
      {DE2_REG_READ, 0x400004, 0, 0, 7},
      {DE2_REG_READ, 0x400008, 0, 0, 0x626F6172},  // "boar"
      {DE2_REG_WRITE, 0x20, 0xABCD, 0, 0xABCD},
      {DE2_REG_READ, 0x20, 0, 0, 0xABCD},
      {DE2_REG_READ, 0x22, 0, -EINVAL, 0},        // not on a register boundary
      {DE2_REG_WRITE, 0x21, 1, -EINVAL, 1},
      {DE2_REG_WRITE, 0x400000, 1, -EPERM, 1},    // identification is read-only
      {DE2_REG_WRITE, 0x400074, 1, -EPERM, 1},
      {DE2_REG_WRITE, 0x400078, 1, 0, 1},         // first register behind it
      {DE2_REG_WRITE, 0x3FFFFC, 1, 0, 1},         // last one before it
      {0x89F2, 0x20, 0, -EINVAL, 0},
  };
  for (const Case &c : cases) {
    de2_reg_request request = {c.address, c.value};
    EXPECT_EQ(answer_register_request(fd_, c.code, &request), c.rc)
        << std::hex << "code 0x" << c.code << " address 0x" << c.address;
    EXPECT_EQ(request.value, c.value_after)
        << std::hex << "code 0x" << c.code << " address 0x" << c.address;
  }
  uint32_t id = 0;
  ASSERT_EQ(read_register(fd_, 0x400000, &id), 0);
  EXPECT_EQ(id, 0xDE2u) << "a refused write changed the identification";
}

}  // namespace
