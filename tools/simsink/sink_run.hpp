// simsink at work, apart from its command line: the netlink socket it
// listens on, the capture it writes, the mark replies it owes (sent at
// once, or held in a queue for --delay), the senders it follows and the
// summary it ends with.
//
// NETLINK_USERSOCK is open to every local user, so datagrams count only
// when the kernel's credentials on them name our own real user or one we
// were told to trust; every sender's port id has a timeline of its own; and
// nothing a peer does can block us: replies are sent without waiting.
#pragma once

#include <linux/netlink.h>
#include <pcap/pcap.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <deque>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/outfile/out_file.hpp"
#include "tools/simsink/sink.hpp"

constexpr uint32_t kSinkDefaultPort = 0x53494D00;  // "SIM\0", simfeed-run's default peer
constexpr int kSinkBatch = 64;                     // datagrams per recvmmsg
// Room for one datagram: twice the 64 KiB that a message length can name,
// so a datagram of many messages is read whole; a longer one is counted.
constexpr size_t kSinkDatagramRoom = 128 * 1024;
constexpr uint32_t kSinkMaxFrame = 65535;
// Extra messages per reply: with them all a reply stays within the 4096
// payload bytes that the sender's control message receives.
constexpr size_t kSinkMaxExtras = 64;
constexpr size_t kSinkMaxSenders = 1024;    // timelines kept; later senders are refused
constexpr size_t kSinkMaxPending = 100000;  // delayed replies held; more are lost

/// A mark reply owed to `sender`, due at `due_ns` on the monotonic clock.
struct PendingReply {
  uint64_t due_ns;
  uint32_t id;
  uint32_t sender;
};

/// One sender's timeline, by the port id its datagrams come from.
struct Flow {
  uint32_t port = 0;
  SinkState state;
};

/// Everything one run of simsink holds. Set the settings, then
/// sink_open_socket, then (with -w) `dumper`; the counters only grow.
struct Sink {
  // Settings.
  uint32_t snaplen = kSinkMaxFrame;
  bool verbose = false;            ///< a line per descriptor on standard output
  uint64_t delay_ns = 0;           ///< each reply this long after its mark
  std::vector<uint32_t> trusted;   ///< users besides our own real one
  std::vector<ReplyExtra> extras;  ///< messages ahead of each reply
  uint64_t count = 0;              ///< descriptors to take; 0: no limit
  // The socket and the capture.
  int fd = -1;
  uint32_t self = 0;  ///< our port id, as bound
  pcap_t *dead = nullptr;
  pcap_dumper_t *dumper = nullptr;  ///< null: no capture written
  OutFile file;                     ///< the capture: a new file, renamed over -w's name at the end
  // Replies.
  std::vector<uint8_t> reply_room;  ///< one reply datagram, extras included
  std::deque<PendingReply> pending;
  uint64_t answered = 0;
  uint64_t reply_failures = 0;  ///< the sender's port refused, or another failure
  uint64_t replies_lost = 0;    ///< the sender's queue was full, or too many were waiting
  // Datagrams and senders.
  uint64_t refused = 0;      ///< datagrams of users not trusted, or of senders past the limit
  uint64_t cut = 0;          ///< datagrams longer than the room for one
  uint64_t descriptors = 0;  ///< over all flows
  std::vector<Flow> flows;   ///< in the order the senders first came
  std::unordered_map<uint32_t, size_t> flow_of;  ///< port id -> index in flows
  const SinkState *taking = nullptr;             ///< the flow whose datagram is being walked
  uint64_t taking_before = 0;                    ///< its descriptors before that datagram
  uint8_t frame[kSinkMaxFrame] = {};             ///< headers from build_packet, zero payload

  bool count_reached() const { return count != 0 && descriptors >= count; }
};

/// Room for one recvmmsg call: the datagram rooms are reserved address
/// space, touched only as far as datagrams fill them. `room` is null when
/// the space could not be had.
struct Batch {
  uint8_t *room = nullptr;
  mmsghdr msgs[kSinkBatch];
  iovec iov[kSinkBatch];
  sockaddr_nl from[kSinkBatch];
  alignas(cmsghdr) uint8_t control[kSinkBatch][CMSG_SPACE(sizeof(ucred))];
  Batch();
  ~Batch();
  Batch(const Batch &) = delete;
  Batch &operator=(const Batch &) = delete;
};

/// The monotonic clock in ns.
uint64_t monotonic_ns();

/// Opens the netlink socket of `protocol`, asks for the senders'
/// credentials and binds `port` (0: the kernel chooses); sets s.fd and
/// s.self. Also sizes s.reply_room for s.extras. 0, or -1 with *error the
/// whole line to show, which for a port id another socket holds says so
/// and names -p.
int sink_open_socket(Sink &s, int protocol, uint32_t port, std::string *error);

/// SinkHooks::on_packet: the verbose line, and the packet into the capture
/// (cut to s.snaplen, stamped in ns) when there is one.
void write_packet(void *ctx, const pkt_descr &d, uint64_t tx_ns);

/// SinkHooks::on_mark: the reply for mark `id`, sent at once when no delay
/// is set and none waits before it, else queued (at most kSinkMaxPending;
/// more are counted lost).
void queue_reply(void *ctx, uint32_t id, uint32_t sender);

/// Sends the queued replies that are due, or all of them.
void send_due_replies(Sink &s, bool all);

/// Takes the datagrams that are queued on s.fd, up to one batch, without
/// waiting. Returns how many came from trusted senders (*taken: how many in
/// all), or -1 after a failure that ends the run (its line printed).
int take_batch(Sink &s, Batch &b, int *taken);

/// The summary simsink prints at its end: the counters over all senders,
/// then a line per sender, then lost and failed replies if there were any.
std::string sink_summary(const Sink &s);
