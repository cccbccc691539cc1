#include "monitor/session.hpp"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include "monitor/decoder.hpp"
#include "monitor/live_name.hpp"
#include "monitor/outbuf.hpp"
#include "monitor/privileges.hpp"
#include "monitor/settings.hpp"

pcap_t *pcap_capture_descr = nullptr;
char pcap_errbuf[PCAP_ERRBUF_SIZE];

namespace {

constexpr int kSnapshotLength = 1518;
// Frames taken per dispatch. A dispatch with no limit goes on for as long
// as frames come in faster than we decode them (with -V, say); in batches
// the loop still looks at the clock and the stop signals between them.
constexpr int kDispatchBatch = 1024;

volatile sig_atomic_t stop_requested = 0;
// The capture a stop signal breaks, while the signals are let through
// during a file loop; the live loop sees the signals only inside ppoll.
pcap_t *volatile break_target = nullptr;
// The signal mask to run with while a stop signal may be taken.
sigset_t stop_allowed_mask;

void onStopSignal(int) {
  stop_requested = 1;
  pcap_t *p = break_target;
  if (p != nullptr) {
    pcap_breakloop(p);
  }
}

// Takes a stop signal that waits while they are held back, if there is
// one. ppoll lets a waiting signal in only when no frame is ready, which
// under a steady stream of frames is never.
bool takeStopSignal() {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  const struct timespec now = {0, 0};
  if (sigtimedwait(&stop, nullptr, &now) > 0) {
    stop_requested = 1;
  }
  return stop_requested != 0;
}

int64_t monotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Fills pcap_errbuf the way pcap_open_live words a failed activation.
void describeActivateError(pcap_t *p, const char *name, int status) {
  const char *detail = pcap_geterr(p);
  if (status == PCAP_ERROR) {
    snprintf(pcap_errbuf, sizeof pcap_errbuf, "%s: %s", name, detail);
  } else if ((status == PCAP_ERROR_NO_SUCH_DEVICE || status == PCAP_ERROR_PERM_DENIED ||
              status == PCAP_ERROR_PROMISC_PERM_DENIED) &&
             detail[0] != '\0') {
    snprintf(pcap_errbuf, sizeof pcap_errbuf, "%s: %s (%s)", name, pcap_statustostr(status),
             detail);
  } else {
    snprintf(pcap_errbuf, sizeof pcap_errbuf, "%s: %s", name, pcap_statustostr(status));
  }
}

} // namespace

void setupStopSignals() {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0; // no SA_RESTART: a wait must end on the signal
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigprocmask(SIG_BLOCK, &stop, &stop_allowed_mask);
  sigdelset(&stop_allowed_mask, SIGINT);
  sigdelset(&stop_allowed_mask, SIGTERM);
}

int InitNetwork(const char *name) {
  out_printf("Opening interface:%s\n", name);
  pcap_errbuf[0] = '\0';
  // With raised rights only a network interface reaches the library.
  pcap_t *p = liveNameAllowed(name, pcap_errbuf, sizeof pcap_errbuf)
                  ? pcap_create(name, pcap_errbuf)
                  : nullptr;
  if (p != nullptr) {
    const uint64_t timeout_ms = static_cast<uint64_t>(running_time) * 1000;
    pcap_set_snaplen(p, kSnapshotLength);
    pcap_set_promisc(p, 1);
    pcap_set_timeout(p, timeout_ms > INT_MAX ? INT_MAX : static_cast<int>(timeout_ms));
    pcap_set_immediate_mode(p, 1);
    pcap_set_buffer_size(p, kCaptureBufferBytes);
    const int status = pcap_activate(p);
    if (status < 0) {
      describeActivateError(p, name, status);
      pcap_close(p);
      p = nullptr;
    }
  }
  if (p == nullptr) {
    err_printf("pcap_open_live(): %s\n", pcap_errbuf);
    err_printf("This error may be caused by a non-root user running this file.  "
               "Make sure that this binary is SETUID.");
    return -1;
  }
  pcap_capture_descr = p;
  return 0;
}

void ReceivePackets() {
  pcap_t *const p = pcap_capture_descr;
  const int64_t start = monotonicNs();
  const int64_t deadline = start + static_cast<int64_t>(running_time) * 1000000000;

  // Non-blocking dispatches, with the waiting done here: a blocking
  // dispatch on Linux never returns on the read timeout, so it could not
  // end a timed run.
  if (pcap_setnonblock(p, 1, pcap_errbuf) != 0) {
    err_printf("Err: pcap_setnonblock(): %s\n", pcap_errbuf);
    return;
  }
  struct pollfd pfd = {pcap_get_selectable_fd(p), POLLIN, 0};
  out_flush(); // what came before the capture is out before it starts

  // Frames handed to the decoder so far, modulo 2^32 like the statistics.
  unsigned handled_total = 0;
  // One dispatch of at most count frames; returns their number, or -1
  // when the capture failed.
  const auto dispatch = [&](int count) {
    const int handled = pcap_dispatch(p, count, ReceiveSinglePacket, nullptr);
    if (very_verbose) {
      out_printf("i've been running for %f \n", static_cast<double>(monotonicNs() - start) / 1e9);
    }
    out_flush();
    if (handled < 0) {
      if (handled == PCAP_ERROR) {
        err_printf("Err: pcap_dispatch(): %s\n", pcap_geterr(p));
      }
      return -1;
    }
    handled_total += static_cast<unsigned>(handled);
    return handled;
  };

  for (;;) {
    if (takeStopSignal()) {
      break;
    }
    struct timespec left;
    struct timespec *wait = nullptr;
    if (running_time != 0) {
      const int64_t ns = deadline - monotonicNs();
      if (ns <= 0) {
        break;
      }
      left.tv_sec = ns / 1000000000;
      left.tv_nsec = ns % 1000000000;
      wait = &left;
    }
    // Stop signals are held back everywhere but here, so none slips in
    // between the check above and the wait.
    if (ppoll(&pfd, 1, wait, &stop_allowed_mask) < 0 && errno != EINTR) {
      err_printf("Err: poll(): %s\n", strerror(errno));
      break;
    }
    if (stop_requested != 0) {
      break;
    }
    if (dispatch(kDispatchBatch) < 0) {
      return;
    }
  }

  // The last round: the frames the kernel had put into the ring by now, and
  // none that come later, so that a steady stream cannot hold the run open.
  // The statistics count every frame that reached the capture, dropped ones
  // included. At least one dispatch, so that -V shows the time at the end.
  struct pcap_stat stats;
  if (pcap_stats(p, &stats) == 0) {
    unsigned waiting = stats.ps_recv - stats.ps_drop - handled_total;
    do {
      const unsigned batch = static_cast<unsigned>(kDispatchBatch);
      const unsigned count = waiting == 0 ? 1 : waiting < batch ? waiting : batch;
      const int handled = dispatch(static_cast<int>(count));
      if (handled <= 0) {
        break;
      }
      waiting -= static_cast<unsigned>(handled); // at most count
    } while (waiting > 0);
  } else {
    // Without the count, take batches until the ring runs dry.
    while (dispatch(kDispatchBatch) == kDispatchBatch) {
    }
  }
}

void CloseNetwork() {
  struct pcap_stat stats;
  if (pcap_stats(pcap_capture_descr, &stats) == 0) {
    err_printf("Pcap stats: %u packets captured.  Dropped %u due to lack of resources\n",
               stats.ps_recv, stats.ps_drop);
  } else {
    err_printf("Err: unable to get pcap stats\n");
  }
  pcap_close(pcap_capture_descr);
  pcap_capture_descr = nullptr;
}

int processOfflinePkts() {
  if (very_verbose) {
    out_printf("starting offline process\n");
  }
  out_flush();
  // Nobody may read a file through us that they could not read themselves.
  if (dropPrivileges() != 0) {
    return 1;
  }
  char errbuf[PCAP_ERRBUF_SIZE];
  pcap_t *p = pcap_open_offline(offline_file, errbuf);
  if (p == nullptr) {
    out_printf("couldn't open offline file for processing. Error: %s\n", errbuf);
    return 1;
  }
  if (very_verbose) {
    out_printf("offline file opened\n");
  }
  out_flush();

  // Let a stop signal in for the loop; it breaks the loop like the end of
  // the file, so the lines decoded so far still go out.
  sigset_t held;
  break_target = p;
  sigprocmask(SIG_SETMASK, &stop_allowed_mask, &held);
  const int result = pcap_loop(p, 0, ReceiveSinglePacket, nullptr);
  sigprocmask(SIG_SETMASK, &held, nullptr);
  break_target = nullptr;
  if (result == PCAP_ERROR) {
    err_printf("Err: reading offline file: %s\n", pcap_geterr(p));
  }

  if (very_verbose) {
    out_printf("Looping over offline file\n");
  }
  out_flush();
  pcap_close(p);
  return 0;
}
