// The recording stand-ins declared in sim_link.hpp of this directory.
#include "sim_link.hpp"

#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <new>

LinkRecorder link_rec;

void link_rec_reset() { link_rec = LinkRecorder(); }

std::vector<LinkEvent> LinkRecorder::of(LinkEvent::Kind k) const {
  std::vector<LinkEvent> out;
  for (const LinkEvent &e : events)
    if (e.kind == k) out.push_back(e);
  return out;
}

namespace {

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
  e.bytes.assign(p, p + NLMSG_HDRLEN + msg.payload_length());
  e.stdout_on_disk = stdout_on_disk();
  return e;
}

}  // namespace

NetLinkMsg::NetLinkMsg(int payload_size) {
  if (payload_size == link_rec.fail_msg_of_size) throw std::bad_alloc();
  buf_.assign(NLMSG_HDRLEN + size_t(payload_size), 0);
  payload_len_ = payload_size;
  ++link_rec.msgs_made;
}

NetLinkMsg::~NetLinkMsg() = default;

NetLink::NetLink(int pid) {
  link_rec.link_pid = pid;
  ++link_rec.links_alive;
}

NetLink::~NetLink() { --link_rec.links_alive; }

int NetLink::send(NetLinkMsg &msg, int) {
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
  link_rec.events.push_back(sent(LinkEvent::kCustomSend, msg));
  return link_rec.custom_send_result;
}

long NetLink::receive(NetLinkMsg &msg, long, long) {
  link_rec.events.push_back(LinkEvent(LinkEvent::kReceive));
  if (link_rec.receives.empty()) return -1;
  ScriptedReceive r = std::move(link_rec.receives.front());
  link_rec.receives.pop_front();
  if (!r.bytes.empty()) memcpy(msg.header(), r.bytes.data(), std::min(r.bytes.size(), msg.capacity()));
  return r.count;
}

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
