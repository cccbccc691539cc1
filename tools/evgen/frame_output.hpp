// evgen: where the frames go, a pcap file or an interface.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "lib/outfile/out_file.hpp"

namespace evgen {

/// A pcap file being written (link type Ethernet, microsecond stamps): a
/// new file beside `path`, which takes the name only when it is complete
/// (lib/outfile), so a failed or stopped run leaves the previous capture.
struct PcapWriter {
  pcap_t *dead = nullptr;
  pcap_dumper_t *dumper = nullptr;
  unsigned snaplen = 0;  ///< captured bytes kept per frame
  std::string path;
  OutFile file;
};

/// Starts the file for `path`, keeping at most `snaplen` bytes of each
/// frame (0: all). Returns 0, or -1 with the cause in `error`.
int pcap_writer_open(PcapWriter &writer, const std::string &path, unsigned snaplen,
                     std::string &error);

/// Appends one frame of `wire_len` bytes stamped `time_ns` after the epoch.
/// Returns 0, or -1 with the cause in `error`.
int pcap_writer_put(PcapWriter &writer, const uint8_t *frame, unsigned wire_len, uint64_t time_ns,
                    std::string &error);

/// Flushes the file and puts it under its name. Returns 0, or -1 with the
/// cause in `error` (the name then keeps what it had).
int pcap_writer_close(PcapWriter &writer, std::string &error);

/// Gives the file up after a failure: the name keeps what it had.
void pcap_writer_abandon(PcapWriter &writer);

/// A packet socket bound to one interface, sending frames as they are.
struct PacketSender {
  int fd = -1;
  std::string interface;
};

/// Opens the socket on `interface`. Returns 0, or -1 with the cause in
/// `error` (no such interface, not allowed, ...).
int packet_sender_open(PacketSender &sender, const std::string &interface, std::string &error);

/// Sends one frame. A frame the kernel could not queue (ENOBUFS, the
/// receiving side's backlog is full) is sent again after a short pause, so
/// every frame leaves. Returns 0, or -1 with the cause in `error`.
int packet_sender_put(PacketSender &sender, const uint8_t *frame, unsigned len, std::string &error);

void packet_sender_close(PacketSender &sender);

}  // namespace evgen
