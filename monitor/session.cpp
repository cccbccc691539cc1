#include "monitor/session.hpp"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include "monitor/decoder.hpp"
#include "monitor/live_name.hpp"
#include "monitor/outbuf.hpp"
#include "monitor/privileges.hpp"
#include "monitor/settings.hpp"
#include "monitor/stop_signals.hpp"

pcap_t *pcap_capture_descr = nullptr;
char pcap_errbuf[PCAP_ERRBUF_SIZE];

namespace {

constexpr int kSnapshotLength = 1518;
// Frames taken per dispatch. A dispatch with no limit goes on for as long
// as frames come in faster than we decode them (with -V, say); in batches
// the loop still looks at the clock and the signals between them.
constexpr int kDispatchBatch = 1024;
// How long the last round waits for frames the kernel has counted but not
// yet handed over (a frame is counted before its copy into the ring ends).
constexpr int kLastRoundPatienceMs = 200;
// Longest time lines wait in the buffer before they go to the writer.
constexpr int64_t kFlushDelayNs = 1000000;

// Frames handed to the decoder so far, modulo 2^32 like the statistics.
unsigned frames_decoded = 0;
// Lines written before the capture started: the confirmations.
uint64_t lines_before_capture = 0;

// Whether the live capture's statistics have gone out, so that a second
// stop during the end of a run does not print them twice.
bool stats_printed = false;

// The statistics of the live capture, and the frames it counted that were
// never decoded. Written straight to err_fd: err_printf would first wait for
// standard output, which at the second stop never moves again.
void print_capture_stats(pcap_t *p) {
  struct pcap_stat stats;
  if (pcap_stats(p, &stats) != 0) {
    dprintf(err_fd, "Err: unable to get pcap stats\n");
    return;
  }
  dprintf(err_fd, "Pcap stats: %u packets captured.  Dropped %u due to lack of resources\n",
          stats.ps_recv, stats.ps_drop);
  // Frames that reached the buffer after the last round, that a failed
  // capture left there, or that a stalled reader kept us from.
  const unsigned left = stats.ps_recv - stats.ps_drop - frames_decoded;
  if (static_cast<int>(left) > 0) {
    dprintf(err_fd, "Not decoded: %u packets still in the capture buffer at the end\n", left);
  }
}

// The second stop signal: whatever has not been written by now never will
// be. One line says how much; a live run also says what it captured and
// what it left in the capture buffer, as at any end of a capture; then the
// program ends.
[[noreturn]] void abandon_output() {
  const unsigned long long lines = out_abandon();
  dprintf(err_fd, "Err: stopped a second time: %llu lines not written\n", lines);
  if (pcap_capture_descr != nullptr && !stats_printed) {
    print_capture_stats(pcap_capture_descr);
  }
  _exit(1);
}

// The line of SIGUSR1: frames read, events printed and frames the capture
// dropped, so far.
void print_status(pcap_t *live) {
  status_requested = 0;
  out_sync();  // every line so far counted
  unsigned dropped = 0;
  struct pcap_stat stats;
  if (live != nullptr && pcap_stats(live, &stats) == 0) {
    dropped = stats.ps_drop;
  }
  err_printf("Status: %u frames, %llu events, %u dropped\n", frames_decoded,
             static_cast<unsigned long long>(out_lines_flushed() - lines_before_capture), dropped);
}

// A capture file read from a pipe, a FIFO or a terminal, whose next read
// may wait; null for a regular file and for a live capture.
FILE *stream_input = nullptr;

// Whether the next read of the stream may wait: nothing left in its
// buffer, nothing ready on its descriptor.
bool input_may_wait(FILE *f) {
#ifdef __GLIBC__
  if (f->_IO_read_ptr < f->_IO_read_end) {
    return false;
  }
#endif
  struct pollfd pfd = {fileno(f), POLLIN, 0};
  return poll(&pfd, 1, 0) == 0;
}

// The capture callback of both sessions: counts the frame for the
// statistics and the status line, then decodes it. Lines from a stream go
// out before a read that may wait, so that they do not sit in the buffer
// while the writer of the stream pauses.
void decode_counted(u_char *user, const struct pcap_pkthdr *header, const u_char *bytes) {
  ++frames_decoded;
  ReceiveSinglePacket(user, header, bytes);
  if (stream_input != nullptr && input_may_wait(stream_input)) {
    out_push();
  }
}

int64_t monotonic_ns() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Fills pcap_errbuf the way pcap_open_live words a failed activation.
void describe_activate_error(pcap_t *p, const char *name, int status) {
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

// On "any" a frame that crosses a pair of this machine's interfaces (a veth
// pair, a bridge port) is seen leaving one and arriving at the other: both
// copies decoded, every event would come twice and times would step back.
// So there only arriving frames are taken. libpcap's direction alone drops
// the leaving copies after the kernel has counted them, which would make
// the statistics claim twice the frames and report half of them as never
// decoded; the same test as a kernel filter keeps them out of the count.
// On one interface a frame shows once either way, so that stays as it is.
int take_arriving_frames_only(pcap_t *p) {
  if (pcap_setdirection(p, PCAP_D_IN) != 0) {
    return -1;
  }
  struct bpf_program inbound;
  if (pcap_compile(p, &inbound, "inbound", 1, PCAP_NETMASK_UNKNOWN) != 0) {
    return -1;
  }
  const int set = pcap_setfilter(p, &inbound);
  pcap_freecode(&inbound);
  return set;
}

}  // namespace

void setup_stop_signals() {
  install_stop_signals(abandon_output);
}

int use_link_type(pcap_t *p) {
  const int type = pcap_datalink(p);
  if (link_layout_of(type, &link_layout)) {
    return 0;
  }
  const char *name = pcap_datalink_val_to_name(type);
  const char *description = pcap_datalink_val_to_description(type);
  if (name != nullptr) {
    err_printf("Err: cannot decode link type %s (%s): only Ethernet and Linux cooked captures\n",
               name, description != nullptr ? description : name);
  } else {
    err_printf("Err: cannot decode link type %d: only Ethernet and Linux cooked captures\n", type);
  }
  return -1;
}

int InitNetwork(const char *name) {
  out_printf("Opening interface:%s\n", name);
  pcap_errbuf[0] = '\0';
  // With raised rights only a network interface reaches the library.
  pcap_t *p = live_name_allowed(name, pcap_errbuf, sizeof pcap_errbuf)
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
      describe_activate_error(p, name, status);
      pcap_close(p);
      p = nullptr;
    } else if (strcmp(name, "any") == 0 && take_arriving_frames_only(p) != 0) {
      snprintf(pcap_errbuf, sizeof pcap_errbuf, "%s: %s", name, pcap_geterr(p));
      pcap_close(p);
      p = nullptr;
    }
  }
  if (p == nullptr) {
    err_printf("pcap_open_live(): %s\n", pcap_errbuf);
    err_printf(
        "This error may be caused by a non-root user running this file.  "
        "Make sure that this binary is SETUID.");
    return -1;
  }
  pcap_capture_descr = p;
  return 0;
}

int ReceivePackets() {
  pcap_t *const p = pcap_capture_descr;
  const int64_t start = monotonic_ns();
  const int64_t deadline = start + static_cast<int64_t>(running_time) * 1000000000;

  // Non-blocking dispatches, with the waiting done here: a blocking
  // dispatch on Linux never returns on the read timeout, so it could not
  // end a timed run.
  if (pcap_setnonblock(p, 1, pcap_errbuf) != 0) {
    err_printf("Err: pcap_setnonblock(): %s\n", pcap_errbuf);
    return -1;
  }
  struct pollfd pfd = {pcap_get_selectable_fd(p), POLLIN, 0};
  out_sync();  // what came before the capture is out before it starts
  lines_before_capture = out_lines_flushed();

  // Lines go to the writer at the latest kFlushDelayNs after they were
  // formed: at the line rate a flush after every dispatch would hand over
  // a few frames' lines at a time, and every write would wake the reader.
  int64_t pending_since = 0;  // when the oldest line not yet handed over was formed; 0: none
  const auto flush_late = [&](int64_t now) {
    if (out.used == 0) {
      out_push();  // full buffers the decoder handed over go out now
      pending_since = 0;
    } else if (pending_since == 0) {
      pending_since = now;
    }
    if (pending_since != 0 && now - pending_since >= kFlushDelayNs) {
      out_push();
      pending_since = 0;
    }
  };

  // One dispatch of at most count frames; returns their number, or -1
  // when the capture failed.
  const auto dispatch = [&](int count) {
    const int handled = pcap_dispatch(p, count, decode_counted, nullptr);
    const int64_t now = monotonic_ns();
    if (very_verbose) {
      out_printf("i've been running for %f \n", static_cast<double>(now - start) / 1e9);
    }
    flush_late(now);
    if (handled < 0) {
      if (handled == PCAP_ERROR) {
        err_printf("Err: pcap_dispatch(): %s\n", pcap_geterr(p));
      }
      return -1;
    }
    return handled;
  };

  for (;;) {
    take_pending_signals();
    if (status_requested != 0) {
      print_status(p);
    }
    if (stop_signals != 0) {
      break;
    }
    struct timespec left;
    struct timespec *wait = nullptr;
    const int64_t now = monotonic_ns();
    int64_t ns = -1;  // how long to wait; -1: until a frame or a signal
    if (running_time != 0) {
      ns = deadline - now;
      if (ns <= 0) {
        break;
      }
    }
    flush_late(now);
    if (pending_since != 0) {
      const int64_t flush_in = pending_since + kFlushDelayNs - now;
      ns = ns < 0 || flush_in < ns ? flush_in : ns;
    }
    if (ns >= 0) {
      left.tv_sec = ns / 1000000000;
      left.tv_nsec = ns % 1000000000;
      wait = &left;
    }
    // The signals are held back everywhere but here (and in the waits for
    // the output), so none slips in between the check above and the wait.
    if (ppoll(&pfd, 1, wait, &signals_allowed_mask) < 0 && errno != EINTR) {
      err_printf("Err: poll(): %s\n", strerror(errno));
      return -1;
    }
    if (stop_signals != 0) {
      break;
    }
    if (status_requested != 0) {
      continue;  // the line first, then the frames
    }
    if (dispatch(kDispatchBatch) < 0) {
      out_push();
      return -1;
    }
  }
  out_push();

  // The last round: the frames the kernel had put into the ring by now, and
  // none that come later, so that a steady stream cannot hold the run open.
  // The statistics count every frame that reached the capture, dropped ones
  // included. At least one dispatch, so that -V shows the time at the end.
  struct pcap_stat stats;
  if (pcap_stats(p, &stats) != 0) {
    // Without the count, take batches until the ring runs dry.
    int handled;
    while ((handled = dispatch(kDispatchBatch)) == kDispatchBatch) {
    }
    return handled < 0 ? -1 : 0;
  }
  unsigned waiting = stats.ps_recv - stats.ps_drop - frames_decoded;
  if (static_cast<int>(waiting) < 0) {
    waiting = 0;
  }
  int idle_ms = 0;
  bool dispatched = false;
  while (!dispatched || waiting > 0) {
    const unsigned batch = static_cast<unsigned>(kDispatchBatch);
    const unsigned count = waiting == 0 ? 1 : waiting < batch ? waiting : batch;
    const int handled = dispatch(static_cast<int>(count));
    dispatched = true;
    if (handled < 0) {
      return -1;
    }
    if (handled == 0 && waiting > 0) {
      // Counted but not yet in the ring: give the kernel a moment.
      if (++idle_ms > kLastRoundPatienceMs) {
        break;
      }
      struct pollfd ready = pfd;
      poll(&ready, 1, 1);
    }
    waiting -= static_cast<unsigned>(handled) < waiting ? static_cast<unsigned>(handled) : waiting;
  }
  out_push();
  return 0;
}

void CloseNetwork() {
  // Standard output first, so that both streams stay in order; a second
  // stop while it waits prints the statistics itself.
  out_sync();
  stats_printed = true;
  print_capture_stats(pcap_capture_descr);
  pcap_close(pcap_capture_descr);
  pcap_capture_descr = nullptr;
}

namespace {

// The capture file's stream buffer. libpcap reads a file through stdio,
// two reads per frame; with the default buffer of one page every three
// frames cost a read(2), which at a gigabyte of frames a second is a
// quarter of the time spent outside the decoder.
constexpr size_t kInputBufferBytes = 256 * 1024;
// glibc takes the size only with a buffer given to it.
alignas(64) char input_buffer[kInputBufferBytes];

// pcap_open_offline, with the stream buffer above. "-" is standard input.
// A failed open is worded as libpcap words it ("NAME: reason").
pcap_t *open_capture_file(const char *name, char *errbuf) {
  const bool standard_input = strcmp(name, "-") == 0;
  FILE *f = standard_input ? stdin : fopen(name, "rbe");
  if (f == nullptr) {
    snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s: %s", name, strerror(errno));
    return nullptr;
  }
  // Without the buffer the file is still read, a page at a time.
  setvbuf(f, input_buffer, _IOFBF, kInputBufferBytes);
  pcap_t *p = pcap_fopen_offline(f, errbuf);
  if (p == nullptr && !standard_input) {
    fclose(f);
  }
  return p;
}

}  // namespace

int processOfflinePkts() {
  if (very_verbose) {
    out_printf("starting offline process\n");
  }
  out_flush();
  // Nobody may read a file through us that they could not read themselves.
  if (drop_privileges() != 0) {
    return 1;
  }
  // Decoding and writing overlap from here on; only now, with every right
  // given up, is there a second thread.
  out_start_writer();
  // The open can wait for ever: a FIFO until a writer opens it, "-" until
  // the terminal or the pipe gives the file's first bytes. A stop signal
  // ends it, and a stop is no failure.
  char errbuf[PCAP_ERRBUF_SIZE];
  sigset_t held;
  sigprocmask(SIG_SETMASK, &signals_allowed_mask, &held);
  pcap_t *p = open_capture_file(offline_file, errbuf);
  sigprocmask(SIG_SETMASK, &held, nullptr);
  if (stop_signals != 0) {
    if (p != nullptr) {
      pcap_close(p);
    }
    return 0;
  }
  if (p == nullptr) {
    out_printf("couldn't open offline file for processing. Error: %s\n", errbuf);
    return 1;
  }
  if (use_link_type(p) != 0) {
    pcap_close(p);
    return 1;
  }
  if (very_verbose) {
    out_printf("offline file opened\n");
  }
  out_flush();
  lines_before_capture = out_lines_flushed();
  struct stat input;
  FILE *const file = pcap_file(p);
  if (file != nullptr && fstat(fileno(file), &input) == 0 && !S_ISREG(input.st_mode)) {
    stream_input = file;
  }

  // Let the signals in for the loop; a stop breaks the loop like the end of
  // the file, so the lines decoded so far still go out. A read that a stop
  // signal interrupted ends the loop with an error, which is the stop too:
  // the bytes it had read are gone, so the file cannot be read on.
  break_target = p;
  sigprocmask(SIG_SETMASK, &signals_allowed_mask, &held);
  int result;
  do {
    result = pcap_loop(p, 0, decode_counted, nullptr);
    if (status_requested != 0) {
      sigprocmask(SIG_SETMASK, &held, nullptr);
      print_status(nullptr);
      sigprocmask(SIG_SETMASK, &signals_allowed_mask, nullptr);
    }
  } while (result == PCAP_ERROR_BREAK && stop_signals == 0);
  sigprocmask(SIG_SETMASK, &held, nullptr);
  break_target = nullptr;
  stream_input = nullptr;
  if (result == PCAP_ERROR && stop_signals == 0) {
    err_printf("Err: reading offline file: %s\n", pcap_geterr(p));
  }

  if (very_verbose) {
    out_printf("Looping over offline file\n");
  }
  out_flush();
  pcap_close(p);
  return 0;
}
