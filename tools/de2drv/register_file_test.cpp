/*
 * Checks the register file from three sides: the stored registers and their description packing,
 * the answers to driver requests, and the rules for which files and directories may be opened. The
 * De2drvRegisterFile tests share one open, initially empty file, while the De2drvRegisterPlace
 * tests build files, links and directories inside a fresh temporary directory. Most cases sit in
 * tables whose rows are run in order, some against state left by earlier rows. Two tests set the
 * process-wide umask and put it back before they end.
 */
#include "tools/de2drv/register_file.hpp"
#include "tools/de2drv/register_place.hpp"
#include "tools/de2drv/register_requests.hpp"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// Gives each test an empty register file of its own. The file is made by mkstemp and then reopened
// through open_register_file, so the descriptor under test has passed the same checks as a real
// one.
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
    // Runs even when SetUp stopped at a failed assertion; fd_ is then still -1 or negative, and
    // close just fails.
    close(fd_);
    unlink(path_.c_str());
  }
  std::string path_;
  int fd_ = -1;
  std::string why_;
};

// Writing the register at 0xFFFFFFFC stretches the sparse file to 4 GiB, so the unwritten
// addresses read later lie in holes inside the file, not past its end. The second descriptor is
// opened while the first is still open.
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
    // Preset to 1 so that a 0 afterwards must come from the read.
    value = 1;
    EXPECT_EQ(read_register(again, unwritten, &value), 0) << std::hex << unwritten;
    EXPECT_EQ(value, 0u) << std::hex << unwritten;
  }
  close(again);
}

// "ABCD" fills words[0] as 0x41424344, and "EF" leaves the low half of words[1] zero. The array
// starts uninitialized, so the zeros checked in the other words come from the padding.
TEST(De2drvDescription, FirstCharacterInTheMostSignificantByte) {
  uint32_t words[28];
  ASSERT_TRUE(pack_description("ABCDEF", words));
  EXPECT_EQ(words[0], 0x41424344u);
  EXPECT_EQ(words[1], 0x45460000u);
  for (int k = 2; k < 28; ++k) {
    EXPECT_EQ(words[k], 0u) << k;
  }
  // 112 characters fill 28 words of four exactly. The final 'y' (0x79) must land in the lowest
  // byte of words[27], behind three 'x' (0x78); one character more is refused.
  std::string full(112, 'x');
  full.back() = 'y';
  ASSERT_TRUE(pack_description(full, words));
  EXPECT_EQ(words[27], 0x78787879u);
  EXPECT_FALSE(pack_description(std::string(113, 'x'), words));
}

TEST_F(De2drvRegisterFile, RequestsAsTheBoardDriverAnswersThem) {
  ASSERT_EQ(write_identification(fd_, {0xDE2, 7, "board"}), 0);
  // Rows depend on their order: the read of 0x20 expects the 0xABCD written by the row before it.
  // In refused rows value_after equals value, since a refusal leaves the request's value alone.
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
      {DE2_REG_READ, 0x22, 0, -EINVAL, 0},  // not on a register boundary
      {DE2_REG_WRITE, 0x21, 1, -EINVAL, 1},
      {DE2_REG_WRITE, 0x400000, 1, -EPERM, 1},  // identification is read-only
      {DE2_REG_WRITE, 0x400074, 1, -EPERM, 1},
      {DE2_REG_WRITE, 0x400078, 1, 0, 1},  // first register behind it
      {DE2_REG_WRITE, 0x3FFFFC, 1, 0, 1},  // last one before it
      {0x89F2, 0x20, 0, -EINVAL, 0},
  };
  for (const Case &c : cases) {
    de2_reg_request request = {c.address, c.value};
    EXPECT_EQ(answer_register_request(fd_, c.code, &request), c.rc)
        << std::hex << "code 0x" << c.code << " address 0x" << c.address;
    EXPECT_EQ(request.value, c.value_after)
        << std::hex << "code 0x" << c.code << " address 0x" << c.address;
  }
  // A refused write shows the same request value whether or not the file changed, so the register
  // is read back directly.
  uint32_t id = 0;
  ASSERT_EQ(read_register(fd_, 0x400000, &id), 0);
  EXPECT_EQ(id, 0xDE2u) << "a refused write changed the identification";
}

}  // namespace

namespace {

// A directory of this test's own to put entries of every kind in.
class De2drvRegisterPlace : public testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/de2drv-place-XXXXXX";
    ASSERT_NE(mkdtemp(path), nullptr);
    dir_ = path;
  }
  // remove_all deletes symbolic links themselves, not what they point to.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string at(const std::string &name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(De2drvRegisterPlace, OnlyARegularFileOfTheUsersOwnWithOneNameIsOpened) {
  // Checks both calls at once: if open fails, close gets -1 and fails too. The entries are made
  // before the umask changes, which would otherwise strip their modes.
  ASSERT_EQ(close(open(at("mine").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(at("dir").c_str(), 0700), 0);
  ASSERT_EQ(symlink(at("mine").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(symlink(at("absent").c_str(), at("dangling").c_str()), 0);
  ASSERT_EQ(close(open(at("twice").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  ASSERT_EQ(link(at("twice").c_str(), at("twice2").c_str()), 0);
  struct Case {
    std::string name;
    std::string why;  // "" opened
  } cases[] = {
      {"new", ""},
      {"mine", ""},
      {"fifo", "not a regular file"},  // and not held up by the open
      {"dir", "not a regular file"},
      {"link", "a symbolic link"},
      {"dangling", "a symbolic link"},
      {"twice", "has 2 names (hard links)"},
  };
  mode_t umask_before = umask(0777);  // a new file is still 0600, no more, no less
  for (const Case &c : cases) {
    // Starting from "unset" shows that a successful open also clears the reason.
    std::string why = "unset";
    int fd = open_register_file(AT_FDCWD, at(c.name).c_str(), geteuid(), &why);
    EXPECT_EQ(fd >= 0, c.why.empty()) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    if (fd >= 0) {
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << c.name;
      // The descriptor must be open for reading and writing, with O_NONBLOCK not left set.
      EXPECT_EQ(fcntl(fd, F_GETFL) & (O_ACCMODE | O_NONBLOCK), O_RDWR) << c.name;
      close(fd);
    }
  }
  // Nothing since the umask call can leave the test early, as EXPECT checks carry on after a
  // failure.
  umask(umask_before);
  struct stat st;
  ASSERT_EQ(stat(at("new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(lstat(at("absent").c_str(), &st), 0) << "created through the dangling link";
}

// Ownership by another user is judged on the stat record alone, so it is
// shown here without a second user.
TEST(De2drvRegisterRefusals, OwnerAndModeAreChecked) {
  struct stat st = {};
  st.st_uid = 1000;
  st.st_nlink = 1;
  st.st_mode = S_IFREG | 0600;
  EXPECT_EQ(register_file_refusal(st, 1000), "");
  // Uid 0 gets no exception: a file of uid 1000 is refused for it as well.
  EXPECT_EQ(register_file_refusal(st, 0), "owned by uid 1000, not by uid 0");
  st.st_mode = S_IFDIR | 0700;
  EXPECT_EQ(private_dir_refusal(st, 1000), "");
  EXPECT_EQ(private_dir_refusal(st, 0), "owned by uid 1000, not by uid 0");
  // The mode must match exactly. Besides modes that admit others, 01700 fails for its sticky bit
  // and 0500 for lacking the owner's write permission.
  for (unsigned mode : {0755u, 0701u, 0770u, 01700u, 0500u}) {
    st.st_mode = S_IFDIR | mode;
    char want[40];
    snprintf(want, sizeof want, "mode %04o, not 0700", mode);
    EXPECT_EQ(private_dir_refusal(st, 1000), want);
  }
}

TEST_F(De2drvRegisterPlace, PrivateDirectoryIsMadeOrMustBeTheUsersWithMode0700) {
  ASSERT_EQ(mkdir(at("open").c_str(), 0755), 0);
  // mkdir's mode is cut by the umask, so chmod sets it exactly; under umask 027 the directory
  // would otherwise be 0750 and the expected message would differ.
  ASSERT_EQ(chmod(at("open").c_str(), 0755), 0);
  ASSERT_EQ(mkdir(at("kept").c_str(), 0700), 0);
  // The target would pass on its own, so the refusal can only be due to the link.
  ASSERT_EQ(symlink(at("kept").c_str(), at("link").c_str()), 0);
  ASSERT_EQ(close(open(at("file").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string why;
  } cases[] = {
      {"made", ""},
      {"kept", ""},
      {"open", "mode 0755, not 0700"},
      {"link", "a symbolic link"},
      {"file", "not a directory"},
      {"fifo", "not a directory"},
  };
  // A umask that would leave the new directory unusable, or open it to
  // others, does not.
  mode_t umask_before = umask(0777);
  for (const Case &c : cases) {
    std::string why = "unset";
    int fd = open_private_dir(at(c.name).c_str(), geteuid(), &why);
    EXPECT_EQ(fd >= 0, c.why.empty()) << c.name;
    EXPECT_EQ(why, c.why) << c.name;
    if (fd >= 0) close(fd);
  }
  umask(umask_before);
  struct stat st;
  ASSERT_EQ(stat(at("made").c_str(), &st), 0);
  // A plain mkdir under umask 0777 would leave mode 0000. The mask 07777 takes in the set-id and
  // sticky bits too.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
}

TEST_F(De2drvRegisterPlace, RuntimeDirectoryOnlyWhenARealPrivateDirectoryOfTheUsers) {
  // "parent" has to precede "parent/inner", because mkdir does not create missing parents.
  for (const char *name :
       {"private", "readable", "groupw", "otherw", "sticky", "parent", "parent/inner"}) {
    ASSERT_EQ(mkdir(at(name).c_str(), 0700), 0);
  }
  ASSERT_EQ(chmod(at("readable").c_str(), 0755), 0);
  ASSERT_EQ(chmod(at("groupw").c_str(), 0770), 0);
  ASSERT_EQ(chmod(at("otherw").c_str(), 0703), 0);
  ASSERT_EQ(chmod(at("sticky").c_str(), 01700), 0);
  ASSERT_EQ(close(open(at("file").c_str(), O_WRONLY | O_CREAT, 0600)), 0);
  // Links to directories that would pass on their own.
  ASSERT_EQ(symlink(at("private").c_str(), at("link").c_str()), 0);
  // A relative target is resolved from the link's own directory, so this one also leads to
  // "private".
  ASSERT_EQ(symlink("private", at("relative-link").c_str()), 0);
  ASSERT_EQ(symlink(at("parent").c_str(), at("parent-link").c_str()), 0);
  struct Case {
    std::string xdg;
    bool used;
  } cases[] = {
      {at("private"), true},
      {at("private/"), true},
      {at("parent/inner"), true},
      {at("readable"), false},  // others may look in
      {at("groupw"), false},
      {at("otherw"), false},
      {at("sticky"), false},
      {at("file"), false},
      {at("absent"), false},
      {at("link"), false},
      {at("link/"), false},  // the slash makes the path follow the link
      {at("relative-link"), false},
      {at("parent-link/inner"), false},  // a link on the way
      {"", false},
      {"tmp", false},
  };
  for (const Case &c : cases) {
    int fd = open_runtime_dir(c.xdg.c_str(), geteuid());
    EXPECT_EQ(fd >= 0, c.used) << c.xdg;
    if (fd >= 0) close(fd);
  }
  // Stands for an unset variable, for which getenv returns null.
  EXPECT_EQ(open_runtime_dir(nullptr, geteuid()), -1);
  // Owned by someone else: not used.
  EXPECT_EQ(open_runtime_dir(at("private").c_str(), geteuid() + 1), -1);
}

}  // namespace
