// The stop and status signals of both capture loops: SIGINT and SIGTERM end
// a session, SIGUSR1 asks for a status line.
#pragma once

#include <pcap/pcap.h>
#include <signal.h>

/// SIGINT and SIGTERM taken so far, up to 2: the first ends the capture, the
/// second the program.
extern volatile sig_atomic_t stop_signals;
/// SIGUSR1 taken and its status line not yet printed.
extern volatile sig_atomic_t status_requested;
/// The capture a signal breaks out of, while the file loop lets the signals
/// through; null otherwise. The live loop sees the signals only inside its
/// ppoll, so it leaves this null.
extern pcap_t *volatile break_target;
/// The mask to run with wherever a signal may be taken: the process mask
/// without the three signals above.
extern sigset_t signals_allowed_mask;

/// Installs the handlers (SIGINT and SIGTERM without SA_RESTART, so that a
/// wait ends on them; SIGUSR1 with it) and holds the three signals back
/// everywhere but in the waits that let them in. on_second_stop runs when a
/// second stop arrives while the output waits for its reader; it must not
/// return.
void install_stop_signals(void (*on_second_stop)());

/// Takes the signals that wait while they are held back, as their handlers
/// would. Needed because ppoll lets a waiting signal in only when no frame
/// is ready, which under a steady stream of frames is never.
void take_pending_signals();
