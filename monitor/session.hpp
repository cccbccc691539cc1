// quemon's capture sessions: live on an interface, or over a capture file.
#pragma once

#include <pcap/pcap.h>

/// The live capture, from InitNetwork to CloseNetwork.
extern pcap_t *pcap_capture_descr;
/// Error text of the live open.
extern char pcap_errbuf[PCAP_ERRBUF_SIZE];

/// Size of the kernel capture buffer asked for, bigger than libpcap's
/// 2 MiB default so that bursts at the board's line rate fit.
constexpr int kCaptureBufferBytes = 32 * 1024 * 1024;

/// Holds SIGINT, SIGTERM and SIGUSR1 back and installs their handlers.
/// Call first in main. The first SIGINT or SIGTERM then ends a session as a
/// break does, and the lines decoded so far are still written; a second one
/// while quemon waits for its output ends the program at once with status
/// 1 and one line saying how many lines were not written. SIGUSR1 prints
/// one status line ("Status: F frames, E events, D dropped") on standard
/// error and the session goes on.
void setup_stop_signals();

/// Sets the decoder's link layout from the capture's link type: Ethernet,
/// Linux cooked v1 or v2. Any other link type: one line on standard error
/// and -1. Returns 0 otherwise.
int use_link_type(pcap_t *p);

/// Opens the live capture on name (snapshot 1518, promiscuous, immediate
/// delivery, read timeout running_time seconds). Returns 0, or -1 after
/// printing the two lines of a failed open on standard error.
int InitNetwork(const char *name);

/// Decodes live frames until running_time seconds have passed since the
/// call (if set), a stop signal arrives, or the capture fails; then, unless
/// it failed, takes every frame the capture had counted by then. Flushes
/// standard output after each dispatch. Returns 0, or -1 after printing
/// why the capture failed.
int ReceivePackets();

/// Prints the capture statistics on standard error, with a second line
/// when frames counted as captured were left undecoded, and closes the
/// capture.
void CloseNetwork();

/// Replays offline_file through the decoder, after giving up set-ID
/// rights. A stop signal during the open or a read ends it with 0, like
/// the end of the file. Returns 0, or 1 when the file, its link type (or
/// the rights) fail.
int processOfflinePkts();
