// The output path delivers every byte in order through partial writes,
// EAGAIN on a non-blocking descriptor and writes interrupted by signals.

#include "monitor/outbuf.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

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
std::string throughSlowPipe(const std::string &text, bool nonblocking,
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
  EXPECT_TRUE(throughSlowPipe(text, true) == text);
}

void onSignal(int) {}

TEST(OutBufferTest, InterruptedWritesGetEveryByte) {
  struct sigaction sa = {};
  sa.sa_handler = onSignal; // no SA_RESTART: blocked writes end early
  sigaction(SIGUSR1, &sa, nullptr);
  const pthread_t writer = pthread_self();
  std::atomic<long> signals{0};
  const std::string text = pattern(3 * kOutBufferSize + 17);
  const std::string got = throughSlowPipe(text, false, [&] {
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
  EXPECT_TRUE(capture.take().out ==
              fill + "<does not fit in the room left:42>[" + huge + "]end\n");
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

} // namespace
