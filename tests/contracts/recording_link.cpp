// NetLink, NetLinkMsg, get_now_ns and ip_checksum of the linking program,
// over an in-memory log instead of a socket: what is checked is what the
// delivered objects pass across their boundary, not the kernel's delivery.
#include "recording_link.hpp"

#include <string.h>
#include <time.h>

#include <utility>

LinkLog link_log;

void link_log_reset() {
  link_log = LinkLog{};
}

namespace {

constexpr uint32_t kGuard = 0x5afe11e5;

}  // namespace

NetLinkMsg::NetLinkMsg(int payload_size) {
  payload_room_ = payload_size < 0 ? 0 : static_cast<uint32_t>(payload_size);
  payload_len_ = payload_room_;
  buf_ = new unsigned char[NLMSG_HDRLEN + payload_room_]();
}

NetLinkMsg::~NetLinkMsg() {
  delete[] buf_;
}

void NetLinkMsg::setLength(int payload_len) {
  if (payload_len < 0) payload_len = 0;
  const uint32_t want = static_cast<uint32_t>(payload_len);
  payload_len_ = want > payload_room_ ? payload_room_ : want;
}

NetLink::NetLink(int port_id) : port_id_(static_cast<uint32_t>(port_id)), spare_{}, guard_(kGuard) {
  link_log.constructed_with = port_id;
}

NetLink::~NetLink() {
  if (!intact()) link_log.guard_broken = true;
}

bool NetLink::intact() const {
  return guard_ == kGuard;
}

int NetLink::init() {
  if (!intact()) link_log.guard_broken = true;
  ++link_log.inits;
  return 0;
}

namespace {

void record(NetLinkMsg &msg, bool custom, int flags) {
  const nlmsghdr *h = msg.header();
  SentMsg m{h->nlmsg_type, h->nlmsg_flags, h->nlmsg_seq, custom, flags, {}};
  const auto *p = static_cast<const unsigned char *>(msg.payload());
  m.payload.assign(p, p + msg.length());
  link_log.sent.push_back(std::move(m));
}

}  // namespace

int NetLink::send(NetLinkMsg &msg, int flags) {
  if (!intact()) link_log.guard_broken = true;
  record(msg, false, flags);
  return 0;
}

bool NetLink::send_custom_hdr(NetLinkMsg &msg, int flags) {
  if (!intact()) link_log.guard_broken = true;
  record(msg, true, flags);
  return true;
}

// The simulator's answer to the latest mark, as one 16-byte datagram (every
// message has room for a header).
long NetLink::receive(NetLinkMsg &msg, long flags, long reserved) {
  if (!intact()) link_log.guard_broken = true;
  ++link_log.receives;
  if (flags != 0 || reserved != 0) link_log.receive_args_zero = false;
  uint32_t seq = 0;
  for (const SentMsg &m : link_log.sent)
    if (m.type == kMsgMark) seq = m.seq;
  nlmsghdr reply{};
  reply.nlmsg_len = NLMSG_HDRLEN;
  reply.nlmsg_type = kMsgMarkReply;
  reply.nlmsg_seq = seq;
  memcpy(msg.header(), &reply, sizeof reply);
  return NLMSG_HDRLEN;
}

unsigned long long get_now_ns() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ull +
         static_cast<unsigned long long>(ts.tv_nsec);
}

// RFC 1071 over the 20-byte header, words as they lie in memory.
extern "C" uint16_t ip_checksum(const void *ip_header) {
  link_log.checksummed.push_back(ip_header);
  const auto *p = static_cast<const unsigned char *>(ip_header);
  uint32_t sum = 0;
  for (int i = 0; i < 20; i += 2) {
    uint16_t w;
    memcpy(&w, p + i, 2);
    sum += w;
  }
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
