// The output path delivers every byte in order through partial writes,
// EAGAIN on a non-blocking descriptor and writes interrupted by signals.

#include "monitor/outbuf.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "monitor/test_capture.hpp"

namespace {

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  return s;
}

/// Pushes text through the output buffer into a pipe whose reader is slow,
/// so the writes are cut short; returns what the reader got.
std::string through_slow_pipe(const std::string &text, bool nonblocking,
                              const std::function<void()> &meanwhile = {}) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  if (nonblocking) {
    fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK);
  }
  std::string got;
  std::thread reader([&] {
    char chunk[3000];
    ssize_t n;
    while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
      got.append(chunk, static_cast<size_t>(n));
      std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
  });
  std::atomic<bool> done{false};
  std::thread side;
  if (meanwhile) {
    side = std::thread([&] {
      while (!done) {
        meanwhile();
      }
    });
  }
  out_flush();
  const int saved = out.fd;
  out.fd = fds[1];
  // Pieces of odd sizes so that they straddle the buffer's end.
  for (size_t at = 0; at < text.size(); at += 1237) {
    out_write(text.data() + at, std::min<size_t>(1237, text.size() - at));
  }
  out_flush();
  out.fd = saved;
  done = true;
  if (side.joinable()) {
    side.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);
  return got;
}

TEST(OutBufferTest, NonBlockingPipeGetsEveryByte) {
  const std::string text = pattern(3 * kOutBufferSize + 17);
  EXPECT_TRUE(through_slow_pipe(text, true) == text);
}

void on_signal(int) {}

TEST(OutBufferTest, InterruptedWritesGetEveryByte) {
  struct sigaction sa = {};
  sa.sa_handler = on_signal;  // no SA_RESTART: blocked writes end early
  sigaction(SIGUSR1, &sa, nullptr);
  const pthread_t writer = pthread_self();
  std::atomic<long> signals{0};
  const std::string text = pattern(3 * kOutBufferSize + 17);
  const std::string got = through_slow_pipe(text, false, [&] {
    pthread_kill(writer, SIGUSR1);
    ++signals;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  });
  signal(SIGUSR1, SIG_DFL);
  EXPECT_GT(signals.load(), 0);
  EXPECT_TRUE(got == text) << "got " << got.size() << " of " << text.size() << " bytes";
}

TEST(OutBufferTest, FormattedTextsOfAnyLengthKeepTheirPlace) {
  StreamCapture capture;
  const std::string fill = pattern(kOutBufferSize - 10);
  const std::string huge = pattern(kOutBufferSize + 5000);
  out_write(fill.data(), fill.size());
  out_printf("<%s:%d>", "does not fit in the room left", 42);
  out_printf("[%s]", huge.c_str());
  out_printf("end\n");
  EXPECT_TRUE(capture.take().out == fill + "<does not fit in the room left:42>[" + huge + "]end\n");
}

TEST(OutBufferTest, StandardErrorLineComesAfterPendingOutput) {
  // Both streams into one pipe, as with 2>&1: order must be kept.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const int saved_err = err_fd;
  const int saved_out = out.fd;
  err_fd = fds[1];
  out.fd = fds[1];
  out_printf("first\n");
  err_printf("second\n");
  out_printf("third\n");
  out_flush();
  err_fd = saved_err;
  out.fd = saved_out;
  close(fds[1]);
  char buf[64];
  const ssize_t n = read(fds[0], buf, sizeof buf);
  close(fds[0]);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "first\nsecond\nthird\n");
}

// The writer thread cannot be stopped once started, so its tests run in a
// child process each (a death test's fork), with their verdict as the
// exit status.

/// Lines "line N\n" for N from first, as many as fit in bytes.
std::string numbered_lines(size_t first, size_t bytes) {
  std::string s;
  for (size_t n = first; s.size() < bytes; ++n) {
    s += "line " + std::to_string(n) + "\n";
  }
  return s;
}

TEST(OutBufferWriterTest, SlowReaderGetsEveryByteInOrder) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        std::string got;
        std::thread reader([&] {
          char chunk[4096];
          ssize_t n;
          while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
            got.append(chunk, static_cast<size_t>(n));
            std::this_thread::sleep_for(std::chrono::microseconds(5));
          }
        });
        out.fd = fds[1];
        const uint64_t before = out_lines_flushed();  // lines of the tests before this one
        if (out_start_writer() != 0) _exit(3);
        // The pipe buffer was enlarged for the writer.
        if (fcntl(fds[1], F_GETPIPE_SZ) < kOutPipeBytes) _exit(4);
        // Far more than the queue holds, in pieces and formatted texts of
        // odd sizes, with flushes in between.
        const std::string text = numbered_lines(0, (kOutQueueBuffers + 12) * kOutBufferSize);
        std::string sent;
        for (size_t at = 0, k = 0; at < text.size(); ++k) {
          const size_t len = std::min<size_t>(1237 + k % 5000, text.size() - at);
          out_write(text.data() + at, len);
          sent.append(text, at, len);
          at += len;
          if (k % 97 == 0) {
            out_printf("<%zu>", k);
            sent.append("<").append(std::to_string(k)).append(">");
            out_flush();
          }
        }
        out_sync();
        const uint64_t lines = out_lines_flushed() - before;
        close(fds[1]);
        reader.join();
        _exit(got == sent &&
                      lines == static_cast<uint64_t>(std::count(sent.begin(), sent.end(), '\n'))
                  ? 0
                  : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OutBufferWriterTest, ErrorLineWaitsForTheQueuedOutput) {
  EXPECT_EXIT(
      {
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        out.fd = fds[1];
        err_fd = fds[1];
        if (out_start_writer() != 0) _exit(3);
        std::string got;
        std::thread reader([&] {
          char chunk[65536];
          ssize_t n;
          while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
            got.append(chunk, static_cast<size_t>(n));
          }
        });
        const std::string lines = numbered_lines(0, 5 * kOutBufferSize);
        out_write(lines.data(), lines.size());
        err_printf("the error\n");
        out_printf("after\n");
        out_sync();
        close(fds[1]);
        reader.join();
        _exit(got == lines + "the error\nafter\n" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(OutBufferWriterTest, AbandonCountsTheLinesNeverWritten) {
  EXPECT_EXIT(
      {
        // Nobody reads until the output is abandoned; then what reached
        // the pipe and the lines counted as lost make up everything.
        int fds[2];
        if (pipe(fds) != 0) _exit(2);
        out.fd = fds[1];
        if (out_start_writer() != 0) _exit(3);
        const std::string text = numbered_lines(0, 40 * kOutBufferSize + 1000);
        out_write(text.data(), text.size());
        out_flush();
        out_write("partial", 7);                                      // no newline: not a line
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the writer blocks
        const uint64_t lost = out_abandon();
        fcntl(fds[0], F_SETFL, O_NONBLOCK);
        std::string got;
        char chunk[65536];
        ssize_t n;
        while ((n = read(fds[0], chunk, sizeof chunk)) > 0) {
          got.append(chunk, static_cast<size_t>(n));
        }
        const uint64_t arrived = static_cast<uint64_t>(std::count(got.begin(), got.end(), '\n'));
        const uint64_t all = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
        _exit(text.starts_with(got) && lost > 0 && arrived > 0 && arrived + lost == all ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
