/*
 * Drives the open, write, then commit or abandon cycle of OutFile on real files, and checks after
 * each step what the target holds and what else lies in its directory. The directory listing is
 * what proves that no temp stays behind. Cases that end in a signal or need another user run in a
 * forked child, which reports through its wait status. The two that need uid 65534 are skipped
 * unless the tests run as root.
 */
#include "lib/outfile/out_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.hpp"

namespace {

// A missing file reads as "", the same as an empty one; the check before the first commit of a new
// name relies on this. On a FIFO it returns only when the writing end is closed.
std::string read_all(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const std::string &path, const std::string &text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Hidden names are kept, since the temps start with a dot, and the list is sorted because readdir
// promises no order.
std::vector<std::string> entries(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent *e = readdir(d)) {
    const std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// A failed ASSERT here leaves only this helper; the calling test goes on with the failure
// recorded.
void write_text(OutFile *f, const std::string &text) {
  ASSERT_EQ(write(f->fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

bool is_link(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Runs `body` in a child as uid/gid 65534; its exit status.
template <class Body>
int as_nobody(Body body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The user id goes last: once it is dropped, the process may no longer change its groups.
    // Status 99 keeps a failed drop apart from the results of the body.
    if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(99);
    // _exit skips the exit handlers and stdio buffers copied from the test process, which would
    // otherwise run or be flushed twice.
    _exit(body());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(OutFile, TheNameChangesOnlyWhenTheOutputIsComplete) {
  testkit::TempDir dir("outfile");
  const std::string out = dir.file("table.csv");
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "over an old file" : "a new name");
    if (existed) put(out, "old\n");
    OutFile f;
    std::string error;
    ASSERT_EQ(out_file_open(&f, out, &error), 0) << error;
    write_text(&f, "new\n");
    EXPECT_EQ(read_all(out), existed ? "old\n" : "");  // nothing seen before the commit
    // Over an old file there are two entries, the target and the temp; for a new name there is the
    // temp alone.
    EXPECT_EQ(entries(dir.path()).size(), existed ? 2u : 1u);
    ASSERT_EQ(out_file_commit(&f, &error), 0) << error;
    EXPECT_EQ(read_all(out), "new\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"table.csv"});
    unlink(out.c_str());
  }
}

TEST(OutFile, ANewFileTakesTheModeOfAnOrdinaryCreate) {
  testkit::TempDir dir("outfile");
  const mode_t before = umask(0);
  // The mode comes from the open call and the umask together: 022 gives 0644, 077 gives 0600 and 0
  // gives 0666.
  for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
    SCOPED_TRACE(mask);
    umask(mask);
    const std::string out = dir.file("m.csv");
    OutFile f;
    std::string error;
    ASSERT_EQ(out_file_open(&f, out, &error), 0) << error;
    ASSERT_EQ(out_file_commit(&f, &error), 0) << error;
    struct stat st;
    ASSERT_EQ(stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0666 & ~mask);
    unlink(out.c_str());
  }
  // The umask belongs to the whole process, so later tests would inherit the last one set here.
  umask(before);
}

TEST(OutFile, AnAbandonedOutputLeavesThePreviousFileAndNoTemp) {
  testkit::TempDir dir("outfile");
  const std::string out = dir.file("prev.csv");
  put(out, "precious\n");
  OutFile f;
  std::string error;
  ASSERT_EQ(out_file_open(&f, out, &error), 0) << error;
  write_text(&f, "half a tab");
  out_file_abandon(&f);
  EXPECT_EQ(read_all(out), "precious\n");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"prev.csv"});
  // The first call set fd to -1, so this one returns before it touches any name.
  out_file_abandon(&f);  // twice is harmless
}

TEST(OutFile, AStopSignalRemovesTheTempAndEndsTheProcessOfIt) {
  testkit::TempDir dir("outfile");
  const std::string out = dir.file("prev.csv");
  put(out, "precious\n");
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    const pid_t pid = fork();
    if (pid == 0) {
      out_file_clean_on_stop_signals();
      OutFile f;
      std::string error;
      if (out_file_open(&f, out, &error) != 0) _exit(3);
      if (write(f.fd, "partial", 7) != 7) _exit(4);
      // The handler removes the temp and raises the signal again. By then SA_RESETHAND has
      // restored the default action and SA_NODEFER has left the signal unblocked, so the second
      // raise kills the child.
      raise(sig);
      _exit(5);  // not reached: the signal ends the process
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An exit with 3, 4 or 5 fails here, and the printed status tells which step went wrong.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), sig);
    EXPECT_EQ(read_all(out), "precious\n");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"prev.csv"});
  }
}

TEST(OutFile, WhatIsNotARegularFileIsWrittenAsItIs) {
  testkit::TempDir dir("outfile");
  const std::string fifo = dir.file("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // Opening a FIFO for writing blocks until someone opens it for reading, so the reader needs a
  // thread of its own, started before the open.
  std::thread reader([&] { got = read_all(fifo); });
  OutFile f;
  std::string error;
  ASSERT_EQ(out_file_open(&f, fifo, &error), 0) << error;
  EXPECT_TRUE(f.direct);
  write_text(&f, "rows\n");
  ASSERT_EQ(out_file_commit(&f, &error), 0) << error;
  // The reader ends because the commit closed the only writing end; got may be read only after the
  // join.
  reader.join();
  EXPECT_EQ(got, "rows\n");
  struct stat st;
  ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));

  // /dev/null by its name and through a link of our own: written, kept.
  const std::string link = dir.file("null");
  ASSERT_EQ(symlink("/dev/null", link.c_str()), 0);
  for (const std::string &path : {std::string("/dev/null"), link}) {
    SCOPED_TRACE(path);
    ASSERT_EQ(out_file_open(&f, path, &error), 0) << error;
    EXPECT_TRUE(f.direct);
    write_text(&f, "x");
    ASSERT_EQ(out_file_commit(&f, &error), 0) << error;
  }
  // The link is owned by the caller, so it counts as not planted and is followed; a rename would
  // have put a regular file in its place.
  EXPECT_TRUE(is_link(link));
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));

  ASSERT_EQ(out_file_open(&f, "-", &error), 0);
  EXPECT_EQ(f.fd, STDOUT_FILENO);
  EXPECT_EQ(out_file_commit(&f, &error), 0);
  EXPECT_NE(fcntl(STDOUT_FILENO, F_GETFD), -1);  // standard output stays open
}

TEST(OutFile, OurOwnLinkToAFileReplacesTheFileItLeadsTo) {
  testkit::TempDir dir("outfile");
  ASSERT_EQ(mkdir(dir.file("runs").c_str(), 0700), 0);
  const std::string real = dir.file("runs/3.csv"), link = dir.file("latest.csv");
  put(real, "old\n");
  // The relative target is resolved from the link's directory. The temp is made in runs/, beside
  // the real file, so the rename stays within one directory.
  ASSERT_EQ(symlink("runs/3.csv", link.c_str()), 0);
  OutFile f;
  std::string error;
  ASSERT_EQ(out_file_open(&f, link, &error), 0) << error;
  write_text(&f, "new\n");
  ASSERT_EQ(out_file_commit(&f, &error), 0) << error;
  EXPECT_TRUE(is_link(link));
  EXPECT_EQ(read_all(real), "new\n");
  EXPECT_EQ(entries(dir.file("runs")), std::vector<std::string>{"3.csv"});
}

TEST(OutFile, AFailureNamesTheOutputAndLeavesNothing) {
  testkit::TempDir dir("outfile");
  ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
  // The three fail at different points: creating the temp in a missing directory, opening a
  // directory for writing, and the check for an empty name. Each message must carry the name as
  // given, not the temp's.
  const struct {
    std::string path, reason;
  } cases[] = {{dir.file("missing/t.csv"), "No such file or directory"},
               {dir.file("sub"), "Is a directory"},
               {"", "No such file or directory"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    OutFile f;
    std::string error;
    EXPECT_EQ(out_file_open(&f, c.path, &error), -1);
    EXPECT_EQ(error, c.path + ": " + c.reason);
    EXPECT_EQ(f.fd, -1);
  }
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"sub"});
}

// Root's output in a shared sticky directory where another user planted a
// link to a file of root's: the link is replaced, the file is untouched.
// Whether the kernel itself would refuse the link (fs.protected_symlinks)
// does not matter: the link is never followed.
TEST(OutFile, APlantedLinkIsReplacedNeverFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to plant the link as uid 65534";
  testkit::TempDir dir("outfile");
  // Uid 65534 has to pass through this directory to reach the shared one.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string shared = dir.file("shared"), secret_dir = dir.file("root-only");
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  // The umask may trim what mkdir was asked for, so the mode is set again, now with the sticky
  // bit. The planted-link rule needs both that bit and write permission for others.
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(secret_dir.c_str(), 0700), 0);
  const std::string secret = secret_dir + "/file";
  put(secret, "root's own\n");
  const std::string out = shared + "/out.csv";
  // The link then belongs to neither the caller nor the directory's owner, both root. Making it
  // needs no access to the file it names.
  ASSERT_EQ(as_nobody([&] { return symlink(secret.c_str(), out.c_str()) == 0 ? 0 : 1; }), 0);
  struct stat st;
  ASSERT_EQ(lstat(out.c_str(), &st), 0);
  ASSERT_EQ(st.st_uid, 65534u);

  OutFile f;
  std::string error;
  ASSERT_EQ(out_file_open(&f, out, &error), 0) << error;
  write_text(&f, "the table\n");
  ASSERT_EQ(out_file_commit(&f, &error), 0) << error;
  EXPECT_EQ(read_all(secret), "root's own\n");
  // lstat looks at the name itself: the rename put root's new regular file where the link was.
  ASSERT_EQ(lstat(out.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(read_all(out), "the table\n");
}

// Replacing a file by a rename needs only the right to write its
// directory; a file the user could not have written stays refused.
TEST(OutFile, AnotherUsersFileIsNotReplacedThroughAnOpenDirectory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to run a child as uid 65534";
  testkit::TempDir dir("outfile");
  // World-writable without the sticky bit, so the child could rename over any name in it; only the
  // write check on the existing file can refuse.
  ASSERT_EQ(chmod(dir.path().c_str(), 0777), 0);
  const std::string roots = dir.file("root.csv");
  put(roots, "root's table\n");
  ASSERT_EQ(chmod(roots.c_str(), 0644), 0);
  const int status = as_nobody([&] {
    OutFile f;
    std::string error;
    // Status 1 means the open was allowed, 2 that it was refused with another message.
    if (out_file_open(&f, roots, &error) == 0) return 1;
    return error == roots + ": Permission denied" ? 0 : 2;
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(read_all(roots), "root's table\n");
  // The refusal comes before a temp is created, so nothing has to be cleaned up.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"root.csv"});
}

}  // namespace
