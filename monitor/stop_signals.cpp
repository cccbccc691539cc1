#include "monitor/stop_signals.hpp"

#include <string.h>
#include <time.h>

#include "monitor/outbuf.hpp"

volatile sig_atomic_t stop_signals = 0;
volatile sig_atomic_t status_requested = 0;
pcap_t *volatile break_target = nullptr;
sigset_t signals_allowed_mask;

namespace {

// What a second stop during a wait for the output does.
void (*second_stop_action)() = nullptr;

void on_stop_signal(int) {
  if (stop_signals < 2) {
    stop_signals = stop_signals + 1;
  }
  pcap_t *p = break_target;
  if (p != nullptr) {
    pcap_breakloop(p);
  }
}

void on_status_signal(int) {
  status_requested = 1;
  // The file loop prints the line between frames, once broken out of.
  pcap_t *p = break_target;
  if (p != nullptr) {
    pcap_breakloop(p);
  }
}

void handled_signals(sigset_t *set) {
  sigemptyset(set);
  sigaddset(set, SIGINT);
  sigaddset(set, SIGTERM);
  sigaddset(set, SIGUSR1);
}

// Run after every signal that interrupted a wait for the output.
void after_signal_in_output_wait() {
  if (stop_signals >= 2 && second_stop_action != nullptr) {
    second_stop_action();
  }
}

}  // namespace

void install_stop_signals(void (*on_second_stop)()) {
  second_stop_action = on_second_stop;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a wait must end on the signal
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  // The status line must not break a read: that one is restarted.
  sa.sa_handler = on_status_signal;
  sa.sa_flags = SA_RESTART;
  sigaction(SIGUSR1, &sa, nullptr);

  sigset_t handled;
  handled_signals(&handled);
  sigprocmask(SIG_BLOCK, &handled, &signals_allowed_mask);
  sigdelset(&signals_allowed_mask, SIGINT);
  sigdelset(&signals_allowed_mask, SIGTERM);
  sigdelset(&signals_allowed_mask, SIGUSR1);
  // A reader that stalls the output must not stall the signals.
  out_wait_sigmask = &signals_allowed_mask;
  out_after_signal = after_signal_in_output_wait;
}

void take_pending_signals() {
  sigset_t set;
  handled_signals(&set);
  const struct timespec now = {0, 0};
  int sig;
  while ((sig = sigtimedwait(&set, nullptr, &now)) > 0) {
    if (sig == SIGUSR1) {
      on_status_signal(sig);
    } else {
      on_stop_signal(sig);
    }
  }
}
