// simfeed: sends packet descriptors to the simulator in paced bursts.
//
// A run, as the simulator sees it:
//
//   start | burst 1 | mark 1 | burst 2 | (wait 1) mark 2 | burst 3 | (wait 2) ...
//
// Each burst holds at most 100 descriptors. The reply to mark k is awaited
// only after burst k + 1 has gone out, so the simulator always has one
// burst in hand while the sender waits; the last mark is never awaited.
#include "simfeed/simfeed.hpp"

#include <inttypes.h>
#include <stdio.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include "lib/netlink/nl_walk.hpp"

int burst_id = 1;

namespace {

constexpr unsigned int kBurstLimit = 100;
constexpr int kCtlPayload = 4096;
constexpr uint64_t kFirstTxLead = 1000000000;  // first descriptor 1 s ahead

// usleep takes a 32-bit count of microseconds; a longer sleep is carried
// out as several, so that it lasts the whole count.
void sleep_us(uint64_t us) {
  constexpr uint64_t kMaxChunk = UINT32_MAX;
  do {
    uint64_t chunk = us < kMaxChunk ? us : kMaxChunk;
    usleep(static_cast<useconds_t>(chunk));
    us -= chunk;
  } while (us > 0);
}

}  // namespace

Simfeed::Simfeed(Args &args)
    : run_args(args), link(getpid()), ctl_msg(kCtlPayload), last_mark_id(0) {}

decltype(std::declval<NetLink &>().init()) Simfeed::init() {
  return link.init();
}

uint64_t Simfeed::send_sim_start() {
  //   start payload: | start_sec (u32) | start_nsec (u32) |  host order
  NetLinkMsg start(8);
  start.header()->nlmsg_type = MSG_SIM_START;
  timeval tv;
  gettimeofday(&tv, nullptr);
  uint32_t words[2] = {static_cast<uint32_t>(tv.tv_sec), static_cast<uint32_t>(tv.tv_usec) * 1000u};
  memcpy(start.payload(), words, sizeof words);
  link.send(start, 0);
  return uint64_t{words[0]} * 1000000000u + words[1];
}

int Simfeed::mark_pkts() {
  ctl_msg.setLength(0);
  ++last_mark_id;
  nlmsghdr *h = ctl_msg.header();
  h->nlmsg_type = MSG_MARK;
  h->nlmsg_seq = last_mark_id;
  h->nlmsg_flags = 0;
  if (!link.send_custom_hdr(ctl_msg, 0)) return -1;
  return static_cast<int>(last_mark_id);
}

int Simfeed::wait_for_mark(unsigned int id) {
  long got = link.receive(ctl_msg, 0, 0);
  if (got == -1) {
    fputs("ERROR RECEIVING\n", stdout);
    fflush(stdout);
    return 0;
  }
  if (got < 0) return 0;
  uint32_t rem = got > long{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(got);
  const nlmsghdr *msg = ctl_msg.header();
  while (msg != nullptr && nl_msg_ok(msg, rem)) {
    switch (msg->nlmsg_type) {
      case NLMSG_DONE:
        return 0;
      case NLMSG_ERROR:
        fputs("ERROR\n", stdout);
        break;
      case MSG_MARK_REPLY:
        if (msg->nlmsg_seq == id) return 1;
        break;
      default:
        break;
    }
    msg = nl_msg_next(msg, &rem);
  }
  return 0;
}

int Simfeed::send_burst(NetLinkMsg &msg, pkt_descr *descr, send_state &st, unsigned int limit,
                        unsigned long long (*gap_fn)(), unsigned int (*len_fn)(),
                        unsigned int total) {
  if (st.pkts_sent >= total) return 1;
  unsigned int left = total - st.pkts_sent;
  // A count that does not fit a signed 32-bit integer sends nothing, as
  // a limit of 0 does.
  int n = static_cast<int>(left > limit ? limit : left);
  if (n < 1) return 1;
  uint64_t t = st.tx_time_ns;
  for (int i = 0; i < n; ++i) {
    descr->payload_len = len_fn();
    if (descr->first_pkt != 0) {
      // The run's first descriptor carries its absolute transmit time,
      // which is t already.
      descr->departure_time = t;
      printf("first departure_time %" PRIu64 "\n", t);
      fflush(stdout);
    } else {
      uint64_t gap = gap_fn();
      descr->departure_time = gap;
      t += gap;
    }
    link.send(msg, 0);
    descr->first_pkt = 0;
  }
  st.pkts_sent += static_cast<uint32_t>(n);
  st.tx_time_ns = t;
  return st.pkts_sent == total ? 1 : 0;
}

void Simfeed::go() {
  NetLinkMsg descr_msg(sizeof(pkt_descr));
  descr_msg.header()->nlmsg_type = MSG_PKT_DESCR;
  pkt_descr *d = static_cast<pkt_descr *>(descr_msg.payload());
  d->src_ip = run_args.src_ip;
  d->dst_ip = run_args.dst_ip;
  d->src_port = run_args.src_port;
  d->dst_port = run_args.dst_port;
  memset(d->src_mac, 0, sizeof d->src_mac);
  memcpy(d->dst_mac, run_args.dst_mac, sizeof d->dst_mac);
  d->first_pkt = 1;
  d->payload_len = run_args.payload_len;
  d->reserved = 0;

  const uint64_t start = send_sim_start();
  printf("Will send %" PRIu32 " packets.\n", run_args.num_pkts);
  fflush(stdout);

  send_state st;
  st.pkts_sent = 0;
  st.tx_time_ns = uint64_t{get_now_ns()} - start + kFirstTxLead;
  printf("first pkt sim tx time %" PRIu64 "ns\n", st.tx_time_ns);
  fflush(stdout);

  if (send_burst(descr_msg, d, st, kBurstLimit, run_args.gap_fn, run_args.len_fn,
                 run_args.num_pkts) == 1) {
    fputs("Complete during first burst of ", stdout);
  } else {
    for (;;) {
      int id = mark_pkts();
      if (send_burst(descr_msg, d, st, kBurstLimit, run_args.gap_fn, run_args.len_fn,
                     run_args.num_pkts) == 1)
        break;
      wait_for_mark(static_cast<unsigned int>(id));
    }
    fputs("Complete. sent ", stdout);
  }
  printf("%" PRIu32 " packets\n", st.pkts_sent);
  fflush(stdout);

  const uint64_t elapsed = uint64_t{get_now_ns()} - start;
  if (elapsed < st.tx_time_ns) {
    const uint64_t us = (st.tx_time_ns - elapsed) / 1000;
    printf("final sleep time %" PRIu64 "us\n", us);
    sleep_us(us);
  }
}
