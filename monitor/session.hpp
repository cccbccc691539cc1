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

/// Holds SIGINT and SIGTERM back and installs their handler. Call first in
/// main: the signals then end a session as a break does, never the process.
void setupStopSignals();

/// Opens the live capture on name (snapshot 1518, promiscuous, immediate
/// delivery, read timeout running_time seconds). Returns 0, or -1 after
/// printing the two lines of a failed open on standard error.
int InitNetwork(const char *name);

/// Decodes live frames until running_time seconds have passed since the
/// call (if set), a stop signal arrives, or the capture fails; then takes
/// what is already captured. Flushes standard output after each dispatch.
void ReceivePackets();

/// Prints the capture statistics on standard error and closes the capture.
void CloseNetwork();

/// Replays offline_file through the decoder, after giving up set-ID
/// rights. Returns 0, or 1 when the file (or the rights) fail.
int processOfflinePkts();
