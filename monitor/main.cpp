// quemon: prints one line per queue event of the board, captured live on
// one of its interfaces or read back from a capture file.

#include "monitor/args.hpp"
#include "monitor/outbuf.hpp"
#include "monitor/privileges.hpp"
#include "monitor/session.hpp"
#include "monitor/settings.hpp"

int main(int argc, char **argv) {
  setup_stop_signals();
  // Before anything is opened: with raised rights, a process of the same
  // user must never reach ours, nor the capture it will hold.
  if (shut_out_same_user() != 0) {
    return 1;
  }
  de2.name = kDefaultInterface;
  processArgs(argc, argv);

  int status = 0;
  if (offline_file != nullptr) {
    status = processOfflinePkts();
  } else if (InitNetwork(de2.name) != 0) {
    status = 1;
  } else if (drop_privileges() != 0 || use_link_type(pcap_capture_descr) != 0) {
    // The capture is open but we could not give up root, or its frames are
    // not ours: do not go on.
    pcap_close(pcap_capture_descr);
    pcap_capture_descr = nullptr;
    status = 1;
  } else {
    // Decoding and writing overlap from here on. The thread starts only
    // now: rights given up by one thread alone (capabilities) must not
    // stay with another.
    out_start_writer();
    // A capture that failed still prints its statistics, and says so by
    // the status.
    status = ReceivePackets() == 0 ? 0 : 1;
    CloseNetwork();
  }
  out_sync();
  return status;
}
