// The program runner on real programs (sh, cat, sleep, id): streams, input,
// environment, working directory, time limit, signals and the end of a child.
#include "tests/support/process.hpp"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/environment.hpp"
#include "tests/support/files.hpp"

namespace {

using testkit::Process;
using testkit::run_program;
using testkit::RunOptions;
using testkit::RunResult;

RunResult shell(const std::string &script, const RunOptions &options = {}) {
  return run_program({"/bin/sh", "-c", script}, options);
}

// The cases cover a plain exit, output without a final newline, death by a signal, which must read
// as 143 for SIGTERM, and a read that meets end of file at once.
TEST(Process, CollectsEachStreamAndTheExitStatus) {
  const struct {
    const char *script;
    int status;
    const char *out;
    const char *err;
  } cases[] = {
      {"echo out; echo err >&2; exit 3", 3, "out\n", "err\n"},
      {"printf 'no newline'", 0, "no newline", ""},
      {"echo before; kill -TERM $$", 128 + SIGTERM, "before\n", ""},
      {"read line; echo \"[$line]\"", 0, "[]\n", ""},  // standard input is empty
  };
  for (const auto &c : cases) {
    const RunResult r = shell(c.script);
    EXPECT_EQ(r.status, c.status) << c.script;
    EXPECT_EQ(r.out, c.out) << c.script;
    EXPECT_EQ(r.err, c.err) << c.script;
    EXPECT_FALSE(r.timed_out) << c.script;
  }
}

// More than a pipe holds in each direction at once: a runner that writes all
// the input before reading any output would wait forever on cat.
TEST(Process, FeedsLargeInputWhileReadingOutput) {
  std::string data;
  for (int i = 0; data.size() < (4u << 20); ++i) {
    data += std::to_string(i) + "\n";
  }
  RunOptions options;
  options.stdin_data = data;
  const RunResult r = run_program({"cat"}, options);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), data.size());
  EXPECT_TRUE(r.out == data);

  // A child that reads none of it: the test process survives the broken pipe.
  const RunResult ignored = shell("exit 4", options);
  EXPECT_EQ(ignored.status, 4);
}

TEST(Process, SendsStreamsToFilesOrTogether) {
  testkit::TempDir dir("testkit");
  RunOptions to_files;
  to_files.stdout_path = dir.file("out");
  to_files.stderr_path = dir.file("err");
  RunResult r = shell("echo one; echo two >&2", to_files);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testkit::read_file(dir.file("out")), "one\n");
  EXPECT_EQ(testkit::read_file(dir.file("err")), "two\n");

  RunOptions together;
  together.stderr_to_stdout = true;
  r = shell("echo a; echo b >&2; echo c; echo d >&2", together);
  EXPECT_EQ(r.out, "a\nb\nc\nd\n");
  EXPECT_EQ(r.err, "");

  together.stdout_path = dir.file("both");
  r = shell("echo a; echo b >&2", together);
  EXPECT_EQ(testkit::read_file(dir.file("both")), "a\nb\n");
}

TEST(Process, SetsEnvironmentAndWorkingDirectory) {
  testkit::TempDir dir("testkit");
  RunOptions options;
  options.env = {"TESTKIT_NEW=fresh", "HOME=/nowhere"};  // one new, one replaced
  options.cwd = dir.path();
  options.stdout_path = "relative-out";  // taken from our own directory
  RunResult r = shell("echo \"$TESTKIT_NEW $HOME\"; pwd; env | grep -c '^HOME='", options);
  const std::string out = testkit::read_file("relative-out");
  unlink("relative-out");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(out, "fresh /nowhere\n" + dir.path() + "\n1\n");
}

TEST(Process, ProgramThatCannotStartEndsWithStatus127) {
  for (const std::string &program :
       {std::string("/nonexistent/testkit-prog"), std::string("testkit-no-such-program")}) {
    Process p({program, "x"});
    EXPECT_EQ(p.pid(), -1);
    EXPECT_EQ(p.err_so_far(), "testkit: cannot run " + program + ": No such file or directory\n");
    const RunResult r = p.wait();
    EXPECT_EQ(r.status, 127) << program;
    EXPECT_EQ(r.err, "testkit: cannot run " + program + ": No such file or directory\n");
  }
  // A bare name is looked up in PATH.
  EXPECT_EQ(run_program({"sh", "-c", "exit 6"}).status, 6);
}

TEST(Process, TimeLimitKillsTheChild) {
  RunOptions options;
  options.timeout_seconds = 0.3;
  // exec makes sleep take the shell's place, so the kill reaches it. As a child of the shell it
  // would survive and hold the output pipe open, and the runner would wait for the full 30
  // seconds.
  const RunResult r = shell("echo started; exec sleep 30", options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.status, 128 + SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  // Well above the 0.3 s limit to allow for a slow machine, yet well below the 30 s of the sleep.
  EXPECT_LT(r.seconds, 10.0);

  // The same limit must not mark a child that ends in time.
  const RunResult quick = shell("exit 0", options);
  EXPECT_FALSE(quick.timed_out);
  EXPECT_EQ(quick.status, 0);
}

TEST(Process, OutputCanBeReadAndSignalledWhileRunning) {
  Process p({"/bin/sh", "-c",
             "echo ready; echo also >&2; trap 'echo bye; exit 9' TERM; "
             "while :; do sleep 0.01; done"});
  ASSERT_TRUE(testkit::wait_until(
      10, [&] { return p.out_so_far() == "ready\n" && p.err_so_far() == "also\n"; }))
      << p.out_so_far() << p.err_so_far();
  RunResult r;
  EXPECT_FALSE(p.wait_for(0.05, &r)) << "ended by itself";
  p.signal(SIGTERM);
  ASSERT_TRUE(p.wait_for(10, &r));
  EXPECT_EQ(r.status, 9);
  EXPECT_EQ(r.out, "ready\nbye\n");
  // Asked again, the same result.
  EXPECT_EQ(p.wait().out, r.out);
}

TEST(Process, EndOfAProcessKillsAChildStillRunning) {
  pid_t pid;
  {
    std::vector<Process> running;
    running.emplace_back(std::vector<std::string>{"sleep", "30"});
    // The move hands over the running child together with its pump thread.
    Process moved = std::move(running.back());
    running.clear();  // the moved-from object has nothing to kill
    pid = moved.pid();
    // Has to stop the test on failure, because kill gives 0 and -1 the meaning of whole groups of
    // processes.
    ASSERT_GT(pid, 0);
    // Signal 0 delivers nothing and only checks that the process exists.
    EXPECT_EQ(kill(pid, 0), 0) << "the move ended the child";
  }
  // A killed child that nobody has reaped would still be found here, so this shows that the
  // destructor also waited for it.
  EXPECT_EQ(kill(pid, 0), -1) << "child " << pid << " outlived its Process";
  EXPECT_EQ(errno, ESRCH);
}

TEST(Process, AsUserRunsWithTheUsersIdsOnly) {
  if (!testkit::is_root()) {
    GTEST_SKIP() << testkit::needs_root("to change user");
  }
  const RunResult ids =
      run_program(testkit::as_user(65534, 65534, {"/bin/sh", "-c", "id -u; id -g; id -G"}));
  EXPECT_EQ(ids.status, 0) << ids.err;
  EXPECT_EQ(ids.out, "65534\n65534\n65534\n");  // user, group, and no other group
}

TEST(Environment, NamesAndPaths) {
  const std::string a = testkit::unique_name("kt"), b = testkit::unique_name("kt");
  EXPECT_NE(a, b);
  EXPECT_EQ(a.rfind("kt" + std::to_string(getpid()) + "x", 0), 0u) << a;
  EXPECT_LE(a.size(), 15u) << "too long for an interface name";
  EXPECT_EQ(testkit::program_path("quemon"), testkit::build_dir() + "/bin/quemon");
  EXPECT_EQ(testkit::test_program_path("de2probe"), testkit::build_dir() + "/test-bin/de2probe");
  EXPECT_EQ(testkit::system_program("sh").back(), 'h');
  EXPECT_EQ(testkit::system_program("testkit-no-such-program"), "");
  EXPECT_EQ(testkit::needs_root("x").empty(), testkit::is_root());
}

TEST(TempDir, IsPrivateAndGoesAwayUnlessKept) {
  std::string removed, kept;
  {
    testkit::TempDir dir("testkit");
    removed = dir.path();
    EXPECT_EQ(removed.rfind("/tmp/testkit-" + std::to_string(getpid()) + "-", 0), 0u) << removed;
    ASSERT_EQ(shell("mkdir " + dir.file("sub") + " && echo x > " + dir.file("sub/f")).status, 0);
    EXPECT_EQ(testkit::read_file(dir.file("sub/f")), "x\n");
    EXPECT_EQ(shell("stat -c %a " + removed).out, "700\n");
    testkit::TempDir other("testkit");
    kept = other.path();
    other.keep();
  }
  EXPECT_NE(access(removed.c_str(), F_OK), 0);
  EXPECT_EQ(access(kept.c_str(), F_OK), 0);
  rmdir(kept.c_str());
  EXPECT_EQ(testkit::read_file(removed + "/sub/f"), "");
}

}  // namespace
