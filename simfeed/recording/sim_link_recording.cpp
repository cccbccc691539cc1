// The recording link declared in link_recorder.hpp: the classes of
// lib/netlink/sim_link.hpp with a log and a script in place of the socket.
#include "simfeed/recording/link_recorder.hpp"

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>

LinkRecorder link_rec;

void link_rec_reset() {
  link_rec = LinkRecorder();
}

std::vector<LinkEvent> LinkRecorder::of(LinkEvent::Kind k) const {
  std::vector<LinkEvent> out;
  for (const LinkEvent &e : events)
    if (e.kind == k) out.push_back(e);
  return out;
}

namespace {

// The port id the recording link is bound to once initialised.
constexpr uint32_t kRecordingPortId = 4242;

// How much of standard output has reached its file: what the sender has
// flushed so far, while a test captures stdout into a file.
long stdout_on_disk() {
  struct stat st;
  return fstat(STDOUT_FILENO, &st) == 0 ? long(st.st_size) : -1;
}

LinkEvent sent(LinkEvent::Kind kind, NetLinkMsg &msg) {
  LinkEvent e(kind);
  const nlmsghdr *h = msg.header();
  e.type = h->nlmsg_type;
  e.flags = h->nlmsg_flags;
  e.seq = h->nlmsg_seq;
  const uint8_t *p = reinterpret_cast<const uint8_t *>(h);
  e.bytes.assign(p, p + msg.length());
  e.stdout_on_disk = stdout_on_disk();
  return e;
}

}  // namespace

// Messages: the same buffer, clamping and nlmsg_len as the real link's,
// with a size that can be made to fail and a count of messages made.
NetLinkMsg::NetLinkMsg(int payload_size)
    : buf_(nullptr),
      payload_room_(payload_size > 0 ? uint32_t(payload_size) : 0),
      payload_len_(payload_room_) {
  if (payload_size == link_rec.fail_msg_of_size) throw std::bad_alloc();
  buf_ = static_cast<uint8_t *>(calloc(1, NLMSG_HDRLEN + size_t{payload_room_}));
  if (buf_ == nullptr) throw std::bad_alloc();
  header()->nlmsg_len = length();
  ++link_rec.msgs_made;
}

NetLinkMsg::~NetLinkMsg() {
  free(buf_);
}

void NetLinkMsg::setLength(int payload_len) {
  payload_len_ = payload_len <= 0                        ? 0
                 : uint32_t(payload_len) > payload_room_ ? payload_room_
                                                         : uint32_t(payload_len);
  header()->nlmsg_len = length();
}

NetLink::NetLink(int port_id)
    : fd_(-1),
      wanted_id_(uint32_t(port_id)),
      bound_id_(0),
      seq_(0),
      peer_id_(0),
      send_failure_reported_(false) {
  link_rec.link_pid = port_id;
  ++link_rec.links_alive;
}

NetLink::~NetLink() {
  --link_rec.links_alive;
}

int NetLink::init() {
  bound_id_ = link_rec.init_result == 0 ? kRecordingPortId : 0;
  return link_rec.init_result;
}

// Header fields are filled in as the real link fills them, then logged.
int NetLink::send(NetLinkMsg &msg, int) {
  nlmsghdr *h = msg.header();
  h->nlmsg_len = msg.length();
  h->nlmsg_flags = NLM_F_REQUEST;
  h->nlmsg_seq = ++seq_;
  h->nlmsg_pid = bound_id_;
  LinkEvent e = sent(LinkEvent::kSend, msg);
  if (e.type == 18 && e.bytes.size() >= NLMSG_HDRLEN + 8) {
    uint32_t w[2];
    memcpy(w, e.bytes.data() + NLMSG_HDRLEN, sizeof w);
    link_rec.last_start_ns = uint64_t{w[0]} * 1000000000u + w[1];
  }
  link_rec.events.push_back(std::move(e));
  return 0;
}

bool NetLink::send_custom_hdr(NetLinkMsg &msg, int) {
  nlmsghdr *h = msg.header();
  h->nlmsg_len = msg.length();
  h->nlmsg_pid = bound_id_;
  link_rec.events.push_back(sent(LinkEvent::kCustomSend, msg));
  return link_rec.custom_send_result;
}

long NetLink::receive(NetLinkMsg &msg, long, long) {
  link_rec.events.push_back(LinkEvent(LinkEvent::kReceive));
  if (link_rec.receives.empty()) return -1;
  ScriptedReceive r = std::move(link_rec.receives.front());
  link_rec.receives.pop_front();
  if (!r.bytes.empty()) {
    memcpy(msg.header(), r.bytes.data(), std::min<size_t>(r.bytes.size(), msg.capacity()));
  }
  return r.count;
}

// There is no socket to aim: the sender never calls this, a program does.
void link_use_args(const Args &) {}

unsigned long long get_now_ns() {
  LinkEvent e(LinkEvent::kClock);
  e.stdout_on_disk = stdout_on_disk();
  if (!link_rec.clock_offsets.empty()) {
    uint64_t off = link_rec.clock_offsets.front();
    link_rec.clock_offsets.pop_front();
    e.value = link_rec.last_start_ns + off;
  } else {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    e.value = (unsigned long long)ts.tv_sec * 1000000000ULL + (unsigned long long)ts.tv_nsec;
  }
  link_rec.events.push_back(e);
  return e.value;
}

// The sender's final sleep lands here instead of in the C library: the
// test binary's own usleep takes precedence, so no test really sleeps and
// every requested count is logged.
extern "C" int usleep(useconds_t us) {
  LinkEvent e(LinkEvent::kSleep);
  e.value = us;
  e.stdout_on_disk = stdout_on_disk();
  link_rec.events.push_back(std::move(e));
  return 0;
}
