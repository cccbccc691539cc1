// de2drv run by root where another local user (uid 65534) has prepared
// things first: the old shared register file, the per-user directory, a
// FIFO, a directory or a symbolic link at the register file's path, a
// runtime directory of theirs. Root's de2drv refuses them or leaves them
// alone, and what root writes never lands where uid 65534 can read it.
//
// Each case gets a directory of its own, mode 1777 like /tmp, which root's
// runs see as /tmp: they run in a mount namespace of their own with the
// directory bound over /tmp. The build's programs are reached through a
// descriptor of their directory opened before, as /proc/self/fd/3/NAME, in
// case the build itself lies under /tmp.
#include "tests/da2vidu/harness.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace testkit;

const char kDe2drv[] = "/proc/self/fd/3/de2drv";
const char kDe2reg[] = "/proc/self/fd/3/de2reg";
const char kRefusedDirHint[] = "; remove it, or name a register file with -f";

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Entry {
  bool exists = false;
  uid_t uid = 0;
  unsigned mode = 0;  // permission bits
  char kind = '?';    // d, f, l, p
};

Entry look(const std::string &path) {
  struct stat st;
  Entry e;
  if (lstat(path.c_str(), &st) != 0) return e;
  e.exists = true;
  e.uid = st.st_uid;
  e.mode = st.st_mode & 07777;
  e.kind = S_ISDIR(st.st_mode)    ? 'd'
           : S_ISREG(st.st_mode)  ? 'f'
           : S_ISLNK(st.st_mode)  ? 'l'
           : S_ISFIFO(st.st_mode) ? 'p'
                                  : '?';
  return e;
}

unsigned word_at(const std::string &path, off_t at) {
  unsigned value = 0;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  if (pread(fd, &value, sizeof value, at) != sizeof value) value = 0;
  close(fd);
  return value;
}

// Bytes in a file; 0 when there is none.
uintmax_t size(const std::string &path) {
  std::error_code none;
  uintmax_t size = std::filesystem::file_size(path, none);
  return none ? 0 : size;
}

class Da2viduHostileFiles : public testing::Test {
 protected:
  void SetUp() override {
    std::string reason = needs_root("to run a child as uid 65534 and bind over /tmp");
    if (!reason.empty()) GTEST_SKIP() << reason;
    dev_ = std::make_unique<DevFile>(unique_name("de2d"));
    ASSERT_TRUE(dev_->ok());
    bin_ = std::filesystem::path(program_path("de2drv")).parent_path();
    new_tmp();
  }

  // A fresh stand-in for /tmp, with a directory only root can enter
  // (/tmp/rootsafe) holding a file of root's (/tmp/rootsafe/secret).
  void new_tmp() {
    tmp_ = std::make_unique<TempDir>("de2tmp");
    ASSERT_EQ(chmod(tmp_->path().c_str(), 01777), 0);
    ASSERT_EQ(mkdir(tmp_->file("rootsafe").c_str(), 0700), 0);
    ASSERT_EQ(
        run_program({"sh", "-c", "echo secret > '" + tmp_->file("rootsafe/secret") + "'"}).status,
        0);
  }

  std::string tmp(const std::string &name) const { return tmp_->file(name); }

  // A shell line run as uid 65534 in the stand-in for /tmp.
  RunResult as_nobody(const std::string &script) const {
    RunOptions in_tmp;
    in_tmp.cwd = tmp_->path();
    return run_program(as_user(65534, 65534, {"sh", "-c", script}), in_tmp);
  }

  // argv run as root in the stand-in as /tmp, XDG_RUNTIME_DIR unset or set
  // to `xdg`.
  RunResult as_root(const std::vector<std::string> &argv, const std::string &xdg = "") const {
    std::vector<std::string> env = {"env", "-u", "XDG_RUNTIME_DIR"};
    if (!xdg.empty()) env.push_back("XDG_RUNTIME_DIR=" + xdg);
    RunOptions limited;
    limited.timeout_seconds = 20;  // a FIFO that held up an open would hang here
    return run_program(
        concat({"unshare", "-m", "sh", "-c",
                "exec 3< \"$1\" && mount --bind \"$2\" /tmp && cd /tmp && shift 2 && exec \"$@\"",
                "sh", bin_, tmp_->path()},
               concat(env, argv)),
        limited);
  }

  // de2drv with its default register file, running de2reg on the board.
  RunResult de2reg(const std::vector<std::string> &args, const std::string &xdg = "") const {
    return as_root(concat({kDe2drv, "-i", dev_->name(), "--", kDe2reg, "-i", dev_->name()}, args),
                   xdg);
  }

  std::string found() const { return "Found dev device: " + dev_->name() + "\n"; }

  std::unique_ptr<DevFile> dev_;
  std::unique_ptr<TempDir> tmp_;
  std::string bin_;
};

// The old default, /tmp/de2drv-0.regs, made by uid 65534 with a forged device
// id and open to everyone: root's runs neither read nor write it, and keep
// their registers in a directory only root can enter.
TEST_F(Da2viduHostileFiles, OldSharedFileOfAnotherUserIsLeftAlone) {
  ASSERT_EQ(as_nobody("umask 0; printf '\\255\\013\\000\\000' | "
                      "dd of=de2drv-0.regs bs=1 seek=4194304 conv=notrunc status=none")
                .status,
            0);
  ASSERT_EQ(word_at(tmp("de2drv-0.regs"), 0x400000), 0xBADu);

  RunResult r = de2reg({"info"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("device id: 0xde200001\n", 0), 0u) << r.out;
  EXPECT_EQ(r.err, found());
  r = de2reg({"write", "0x200", "0x5EC2E7"});
  EXPECT_EQ(r.status, 0) << r.err;

  EXPECT_EQ(word_at(tmp("de2drv-0.regs"), 0x200), 0u) << "root wrote into the other user's file";
  EXPECT_EQ(std::filesystem::file_size(tmp("de2drv-0.regs")), 0x400004u);
  Entry dir = look(tmp("de2drv-0"));
  Entry file = look(tmp("de2drv-0/de2drv.regs"));
  EXPECT_TRUE(dir.exists && dir.kind == 'd' && dir.uid == 0 && dir.mode == 0700)
      << dir.kind << " uid " << dir.uid << " mode " << std::oct << dir.mode;
  EXPECT_TRUE(file.exists && file.kind == 'f' && file.uid == 0 && file.mode == 0600)
      << file.kind << " uid " << file.uid << " mode " << std::oct << file.mode;
  EXPECT_EQ(word_at(tmp("de2drv-0/de2drv.regs"), 0x200), 0x5EC2E7u);
  RunResult peek = as_nobody("cat de2drv-0/de2drv.regs; ls de2drv-0");
  EXPECT_NE(peek.status, 0);
  EXPECT_EQ(peek.out, "") << "uid 65534 read what root wrote";

  // A FIFO or a directory there, which made root's runs fail, is no matter.
  for (const char *prepare : {"mkfifo de2drv-0.regs", "mkdir de2drv-0.regs"}) {
    new_tmp();
    ASSERT_EQ(as_nobody(prepare).status, 0) << prepare;
    r = de2reg({"read", "0x400000"});
    EXPECT_EQ(r.status, 0) << prepare << "\n" << r.err;
    EXPECT_EQ(r.out, "0x00400000 0xde200001\n") << prepare;
  }
}

// /tmp/de2drv-0 already there and not a private directory of root's: one
// line, status 1, the command never runs and nothing is written there.
TEST_F(Da2viduHostileFiles, PerUserDirectoryPreparedByAnotherIsRefused) {
  struct Case {
    std::string by_nobody;  // what uid 65534 does first ("" none)
    std::string by_root;    // then what root does, as a shell line
    std::string reason;
  } cases[] = {
      {"mkdir -m 700 de2drv-0 && : > de2drv-0/de2drv.regs", "", "owned by uid 65534, not by uid 0"},
      {"mkdir -m 777 de2drv-0", "", "owned by uid 65534, not by uid 0"},
      // Followed, the link would lead to a directory that is root's and 0700.
      {"ln -s /tmp/rootsafe de2drv-0", "", "a symbolic link"},
      {"mkfifo de2drv-0", "", "not a directory"},
      {": > de2drv-0", "", "not a directory"},
      {"", "mkdir -m 755 de2drv-0", "mode 0755, not 0700"},
  };
  for (const Case &c : cases) {
    new_tmp();
    if (!c.by_nobody.empty()) {
      ASSERT_EQ(as_nobody(c.by_nobody).status, 0) << c.by_nobody;
    }
    if (!c.by_root.empty()) {
      RunOptions in_tmp;
      in_tmp.cwd = tmp_->path();
      ASSERT_EQ(run_program({"sh", "-c", c.by_root}, in_tmp).status, 0) << c.by_root;
    }
    RunResult r = de2reg({"write", "0x200", "0x5EC2E7"});
    const std::string what = c.by_nobody + c.by_root;
    EXPECT_EQ(r.status, 1) << what;
    EXPECT_EQ(r.out, "") << what;
    EXPECT_EQ(r.err, "de2drv: /tmp/de2drv-0: refused: " + c.reason + kRefusedDirHint + "\n")
        << what;
    EXPECT_EQ(size(tmp("de2drv-0/de2drv.regs")), 0u) << what;
    EXPECT_FALSE(look(tmp("rootsafe/de2drv.regs")).exists) << what;
  }
}

// A register file named with -f at a path uid 65534 controls: refused
// before anything is read, truncated (--reset) or written, and a link's
// target is neither touched nor created.
TEST_F(Da2viduHostileFiles, RegisterFileOfAnotherKindOrUserIsRefused) {
  struct Case {
    std::string by_nobody;
    std::string reason;
  } cases[] = {
      {"mkfifo x", "not a regular file"},
      {"mkdir x", "not a regular file"},
      {"ln -s /tmp/rootsafe/secret x", "a symbolic link"},
      {"ln -s /tmp/rootsafe/new x", "a symbolic link"},
      {"umask 0; : > x", "owned by uid 65534, not by uid 0"},
  };
  for (const Case &c : cases) {
    new_tmp();
    ASSERT_EQ(as_nobody(c.by_nobody).status, 0) << c.by_nobody;
    Entry before = look(tmp("x"));
    RunResult r =
        as_root({kDe2drv, "-f", "/tmp/x", "--reset", "--desc", "root's", "-i", dev_->name(), "--",
                 kDe2reg, "-i", dev_->name(), "write", "0x200", "0x5EC2E7"});
    EXPECT_FALSE(r.timed_out) << c.by_nobody;
    EXPECT_EQ(r.status, 1) << c.by_nobody;
    EXPECT_EQ(r.out, "") << c.by_nobody;
    EXPECT_EQ(r.err, "de2drv: /tmp/x: refused: " + c.reason + "\n") << c.by_nobody;
    Entry after = look(tmp("x"));
    EXPECT_TRUE(after.kind == before.kind && after.uid == before.uid && after.mode == before.mode)
        << c.by_nobody;
    EXPECT_EQ(read_file(tmp("rootsafe/secret")), "secret\n") << c.by_nobody;
    EXPECT_FALSE(look(tmp("rootsafe/new")).exists) << c.by_nobody;
    EXPECT_EQ(size(tmp("x")), 0u) << c.by_nobody;
  }
}

// $XDG_RUNTIME_DIR holds the default file only when it is a real directory
// of root's, mode 0700, reached without a symbolic link; otherwise the file
// goes to /tmp/de2drv-0. "etc" stands in for /etc: root's, mode 0755.
TEST_F(Da2viduHostileFiles, RuntimeDirectoryIsUsedOnlyWhenItIsTheUsersAlone) {
  struct Case {
    std::string make;  // shell line making /tmp/xdg, and as whom
    bool by_nobody;
    std::string xdg;
    bool used;
  } cases[] = {
      {"mkdir -m 700 xdg", false, "/tmp/xdg", true},
      {"mkdir -m 700 xdg", false, "/tmp/xdg/", true},
      {"mkdir -m 700 xdg", true, "/tmp/xdg", false},
      {"mkdir -m 777 xdg", false, "/tmp/xdg", false},
      {"mkdir -m 770 xdg", false, "/tmp/xdg", false},
      {"mkdir -m 700 xdg", false, "xdg", false},  // relative: not to be used
      {"mkdir -m 755 xdg", false, "/tmp/xdg", false},
      {"mkdir -m 755 etc && ln -s etc xdg", false, "/tmp/xdg", false},
      {"mkdir -m 700 real && ln -s real xdg", false, "/tmp/xdg", false},
      {"mkdir -m 700 real real/xdg && ln -s real link", false, "/tmp/link/xdg", false},
      {"ln -s rootsafe xdg", true, "/tmp/xdg", false},
  };
  for (const Case &c : cases) {
    new_tmp();
    RunOptions in_tmp;
    in_tmp.cwd = tmp_->path();
    ASSERT_EQ(
        c.by_nobody ? as_nobody(c.make).status : run_program({"sh", "-c", c.make}, in_tmp).status,
        0);
    const std::string what = c.make + (c.by_nobody ? " by 65534, " : " by root, ") + c.xdg;
    RunResult r = de2reg({"write", "0x200", "0x5EC2E7"}, c.xdg);
    EXPECT_EQ(r.status, 0) << what << "\n" << r.err;
    // The runtime directory's file, seen from outside the stand-in (and
    // through the links, to where a run that followed them wrote).
    const std::string in_xdg =
        tmp(c.xdg.starts_with("/tmp/") ? c.xdg.substr(5) : c.xdg) + "/de2drv.regs";
    const std::string used = c.used ? in_xdg : tmp("de2drv-0/de2drv.regs");
    const std::string unused = c.used ? tmp("de2drv-0") : in_xdg;
    EXPECT_EQ(word_at(used, 0x200), 0x5EC2E7u) << what;
    EXPECT_FALSE(look(unused).exists) << what;
  }
}

}  // namespace
