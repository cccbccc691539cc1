// Writing frames into pcap files with libpcap, sending them on an interface
// through an AF_PACKET socket.
#include "tools/evgen/frame_output.hpp"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace evgen {
namespace {

// One MiB holds about 685 full 1514-byte frames with their 16-byte record headers between two
// writes to the descriptor.
constexpr size_t kFileBuffer = 1 << 20;

// Reads errno when called, so it has to run before any cleanup such as close(), which may
// overwrite the cause.
std::string with_errno(const std::string &what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

int pcap_writer_open(PcapWriter &writer, const std::string &path, unsigned snaplen,
                     std::string &error) {
  writer.path = path;
  // With 0 replaced here, the minimum taken in pcap_writer_put works without a special case:
  // frames up to 262144 bytes stay whole.
  writer.snaplen = snaplen == 0 ? 262144 : snaplen;
  if (out_file_open(&writer.file, path, &error) != 0) return -1;
  // stdio gets a descriptor of its own: closing the stream leaves the
  // output's for its commit.
  const int fd = dup(writer.file.fd);
  // A failed dup skips fdopen, so one branch below handles both failures. When only fdopen failed,
  // the duplicate still belongs to this function and is closed by hand.
  FILE *file = fd < 0 ? nullptr : fdopen(fd, "wb");
  if (!file) {
    error = with_errno(path);
    if (fd >= 0) close(fd);
    out_file_abandon(&writer.file);
    return -1;
  }
  // A large stdio buffer: the writes are many and small.
  std::setvbuf(file, nullptr, _IOFBF, kFileBuffer);
  // The dead handle reads no packets. It supplies the link type and snapshot length that
  // pcap_dump_fopen writes into the file header.
  writer.dead = pcap_open_dead(DLT_EN10MB, int(writer.snaplen));
  if (!writer.dead) {
    std::fclose(file);
    out_file_abandon(&writer.file);
    error = "pcap_open_dead failed";
    return -1;
  }
  writer.dumper = pcap_dump_fopen(writer.dead, file);
  if (!writer.dumper) {
    error = path + ": " + pcap_geterr(writer.dead);
    std::fclose(file);
    pcap_close(writer.dead);
    writer.dead = nullptr;
    out_file_abandon(&writer.file);
    return -1;
  }
  return 0;
}

int pcap_writer_put(PcapWriter &writer, const uint8_t *frame, unsigned wire_len, uint64_t time_ns,
                    std::string &error) {
  pcap_pkthdr header{};
  // The stamp is split into seconds and whole microseconds, the rest cut off: 1750000000000001999
  // ns becomes 1750000000 s and 1 us.
  header.ts.tv_sec = time_t(time_ns / 1000000000);
  header.ts.tv_usec = suseconds_t(time_ns % 1000000000 / 1000);
  // A 1514-byte frame with snaplen 96 is stored as 96 bytes, while len still records 1514.
  header.caplen = std::min(wire_len, writer.snaplen);
  header.len = wire_len;
  pcap_dump(reinterpret_cast<u_char *>(writer.dumper), &header, frame);
  // pcap_dump returns nothing, so the stream's error flag is the only sign of a failed write.
  // Because of the buffer, the failure may surface at a later frame or only in pcap_writer_close.
  if (std::ferror(pcap_dump_file(writer.dumper))) {
    error = with_errno(writer.path);
    return -1;
  }
  return 0;
}

// Write errors are collected before the dumper is closed, since pcap_dump_close reports none. The
// first failure decides the outcome, but both handles are released either way.
int pcap_writer_close(PcapWriter &writer, std::string &error) {
  int result = 0;
  if (writer.dumper) {
    if (pcap_dump_flush(writer.dumper) != 0 || std::ferror(pcap_dump_file(writer.dumper))) {
      error = with_errno(writer.path);
      result = -1;
    }
    FILE *file = pcap_dump_file(writer.dumper);
    if (result == 0 && std::fflush(file) != 0) {
      error = with_errno(writer.path);
      result = -1;
    }
    pcap_dump_close(writer.dumper);  // closes the stream and its descriptor
    writer.dumper = nullptr;
  }
  if (writer.dead) {
    pcap_close(writer.dead);
    writer.dead = nullptr;
  }
  // The commit comes after the stream is closed, when all buffered bytes have reached the file,
  // and only if no write failed.
  if (result == 0) {
    result = out_file_commit(&writer.file, &error);
  } else {
    out_file_abandon(&writer.file);
  }
  return result;
}

// Works on a writer in any state, since null handles are skipped: run() also calls it when the
// frames were going to an interface. Closing the dumper may still flush buffered bytes, so the
// file is given up last.
void pcap_writer_abandon(PcapWriter &writer) {
  if (writer.dumper) {
    pcap_dump_close(writer.dumper);
    writer.dumper = nullptr;
  }
  if (writer.dead) {
    pcap_close(writer.dead);
    writer.dead = nullptr;
  }
  out_file_abandon(&writer.file);
}

int packet_sender_open(PacketSender &sender, const std::string &interface, std::string &error) {
  sender.interface = interface;
  // Interface indexes start at 1, which leaves 0 to mean failure.
  unsigned index = if_nametoindex(interface.c_str());
  if (index == 0) {
    error = "no such interface: " + interface;
    return -1;
  }
  // Protocol 0: the socket only sends and never receives a frame.
  sender.fd = socket(AF_PACKET, SOCK_RAW, 0);
  if (sender.fd < 0) {
    if (errno == EPERM || errno == EACCES)
      error = with_errno("opening a packet socket needs root (socket)");
    else
      error = with_errno("socket");
    return -1;
  }
  sockaddr_ll address{};
  address.sll_family = AF_PACKET;
  address.sll_ifindex = int(index);
  address.sll_protocol = 0;
  // send() passes no address, so the bound interface is what decides where the frames go out.
  if (bind(sender.fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
    error = with_errno("bind to " + interface);
    packet_sender_close(sender);
    return -1;
  }
  return 0;
}

int packet_sender_put(PacketSender &sender, const uint8_t *frame, unsigned len,
                      std::string &error) {
  for (;;) {
    ssize_t sent = send(sender.fd, frame, len, 0);
    if (sent == ssize_t(len)) return 0;
    if (sent >= 0) {
      error = "short send on " + sender.interface;
      return -1;
    }
    // The interrupted call sent nothing, so repeating it cannot duplicate the frame.
    if (errno == EINTR) continue;
    if (errno == ENOBUFS || errno == EAGAIN) {
      // 50 microseconds between tries, with no limit on their number. A signal that cuts the sleep
      // short only brings the next try forward.
      const timespec pause = {0, 50000};
      nanosleep(&pause, nullptr);
      continue;
    }
    error = with_errno("send on " + sender.interface);
    return -1;
  }
}

// Resetting fd to -1 makes a second call harmless, as after a failed bind, where run() closes the
// sender again.
void packet_sender_close(PacketSender &sender) {
  if (sender.fd >= 0) close(sender.fd);
  sender.fd = -1;
}

}  // namespace evgen
