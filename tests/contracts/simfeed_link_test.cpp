// The delivered simfeed.o and wireform.o, linked into a program that lays out
// Args, the link classes and the descriptor as other builds do
// (platform_link.hpp), never through the project's headers. A field that
// moves in the project's Args or pkt_descr sends descriptors that this
// program reads wrongly, and the checks below name the field.
#include <arpa/inet.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <new>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform_link.hpp"
#include "recording_link.hpp"

namespace {

unsigned int len_calls = 0;
unsigned int gap_calls = 0;

// Drawn values that differ from one descriptor to the next, so that each
// descriptor shows which draw it carries.
unsigned int next_len() {
  return 64 + len_calls++;
}
unsigned long long next_gap() {
  return 1000 + 7ull * gap_calls++;
}

struct FlowCase {
  const char *name;
  uint32_t src_ip, dst_ip;
  uint16_t src_port, dst_port;
  uint8_t dst_mac[6];
  uint32_t num_pkts;
};

// Distinct values in every pair of fields, and the extremes both ways round,
// so that two fields read from each other's place never agree by chance.
const FlowCase kFlows[] = {
    {"ThreeBursts", 0x0a000001, 0xc0a80114, 5001, 7000, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, 250},
    {"OnesToZeros",
     0xffffffff,
     0x00000000,
     0xffff,
     0x0000,
     {0xff, 0xff, 0xff, 0xff, 0xff, 0xfe},
     1},
    {"ZerosToOnes",
     0x00000000,
     0xffffffff,
     0x0000,
     0xffff,
     {0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
     101},
};

void PrintTo(const FlowCase &f, std::ostream *os) {
  *os << f.name << " (ports " << f.src_port << " -> " << f.dst_port << ", " << f.num_pkts
      << " descriptors)";
}

Args args_of(const FlowCase &f) {
  Args a{};
  a.src_ip = f.src_ip;
  a.dst_ip = f.dst_ip;
  memcpy(a.dst_mac, f.dst_mac, 6);
  a.dst_port = f.dst_port;
  a.src_port = f.src_port;
  a.payload_len = 9999;  // replaced by the first draw before any send
  a.num_pkts = f.num_pkts;
  a.gap_fn = next_gap;
  a.len_fn = next_len;
  return a;
}

// A Simfeed in a buffer with a filled tail: a sender built with a larger
// Simfeed than the linking program allocates writes into the tail.
constexpr unsigned char kFill = 0xa5;
constexpr size_t kTail = 64;

struct RunResult {
  bool tail_intact = true;
};

RunResult run_once(Args &args) {
  link_log_reset();
  len_calls = gap_calls = 0;
  alignas(Simfeed) unsigned char storage[sizeof(Simfeed) + kTail];
  memset(storage, kFill, sizeof storage);
  Simfeed *feed = new (storage) Simfeed(args);
  feed->init();
  feed->go();
  RunResult r;
  for (size_t i = sizeof(Simfeed); i < sizeof storage; ++i)
    if (storage[i] != kFill) r.tail_intact = false;
  // With the members placed other than we declare them, our destructor
  // would free what the sender never made: then the object is left as is.
  if (r.tail_intact && !link_log.guard_broken) feed->~Simfeed();
  return r;
}

uint16_t be16_at(const uint8_t *p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
uint32_t be32_at(const uint8_t *p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// Descriptor n of a run of flow f, field by field; a mismatch names every
// field that differs, with both values.
::testing::AssertionResult descriptor_matches(const pkt_descr &d, const FlowCase &f, uint32_t n) {
  std::ostringstream bad;
  auto field = [&bad](const char *name, unsigned long long got, unsigned long long want) {
    if (got != want) bad << "\n  " << name << " " << got << ", want " << want;
  };
  field("src_ip", d.src_ip, f.src_ip);
  field("dst_ip", d.dst_ip, f.dst_ip);
  field("src_port", d.src_port, f.src_port);
  field("dst_port", d.dst_port, f.dst_port);
  for (int i = 0; i < 6; ++i) {
    field("dst_mac byte", d.dst_mac[i], f.dst_mac[i]);
    field("src_mac byte", d.src_mac[i], 0);
  }
  field("first_pkt", d.first_pkt, n == 0 ? 1 : 0);
  field("payload_len", d.payload_len, 64 + n);
  if (n > 0) field("departure_time", d.departure_time, 1000 + 7ull * (n - 1));
  field("reserved", d.reserved, 0);
  if (bad.str().empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "descriptor " << n << " of the run:" << bad.str();
}

class DeliveredSender : public ::testing::TestWithParam<FlowCase> {};

TEST_P(DeliveredSender, SendsTheArgsOfAPlatformLayoutUnchanged) {
  const FlowCase &f = GetParam();
  Args args = args_of(f);
  const RunResult run = run_once(args);

  EXPECT_TRUE(run.tail_intact) << "the sender wrote behind the " << sizeof(Simfeed)
                               << "-byte Simfeed of the linking program";
  EXPECT_FALSE(link_log.guard_broken) << "the sender's control message overlaps its NetLink";
  EXPECT_EQ(link_log.constructed_with, static_cast<int>(getpid()));
  EXPECT_EQ(link_log.inits, 1);

  ASSERT_FALSE(link_log.sent.empty());
  const SentMsg &start = link_log.sent.front();
  EXPECT_EQ(start.type, kMsgSimStart);
  ASSERT_EQ(start.payload.size(), 8u);
  uint32_t start_words[2];
  memcpy(start_words, start.payload.data(), 8);
  timeval now;
  gettimeofday(&now, nullptr);
  EXPECT_LE(static_cast<long>(start_words[0]), now.tv_sec);
  EXPECT_GE(static_cast<long>(start_words[0]), now.tv_sec - 10);
  EXPECT_EQ(start_words[1] % 1000, 0u);
  EXPECT_LT(start_words[1], 1000000000u);

  uint32_t descriptors = 0, marks = 0;
  bool wrong_descriptor_seen = false;
  pkt_descr first{};
  for (size_t k = 1; k < link_log.sent.size(); ++k) {
    const SentMsg &m = link_log.sent[k];
    if (m.type == kMsgMark) {
      ++marks;
      EXPECT_TRUE(m.custom_hdr);
      EXPECT_EQ(m.seq, marks) << "mark " << marks;
      EXPECT_EQ(m.flags, 0);
      EXPECT_TRUE(m.payload.empty()) << "a mark is a bare header";
      continue;
    }
    ASSERT_EQ(m.type, kMsgPktDescr) << "message " << k;
    ASSERT_EQ(m.payload.size(), sizeof(pkt_descr)) << "message " << k;
    EXPECT_FALSE(m.custom_hdr);
    EXPECT_EQ(m.send_flags, 0);
    pkt_descr d;
    memcpy(&d, m.payload.data(), sizeof d);
    const uint32_t n = descriptors++;
    if (n == 0) first = d;
    if (!wrong_descriptor_seen) {  // the first wrong descriptor says enough
      const ::testing::AssertionResult r = descriptor_matches(d, f, n);
      EXPECT_TRUE(r);
      wrong_descriptor_seen = !r;
    }
  }
  EXPECT_EQ(descriptors, f.num_pkts);
  const uint32_t bursts = (f.num_pkts + 99) / 100;
  EXPECT_EQ(marks, bursts > 0 ? bursts - 1 : 0);
  EXPECT_EQ(link_log.receives, marks > 0 ? static_cast<int>(marks) - 1 : 0);
  EXPECT_TRUE(link_log.receive_args_zero);

  // The first descriptor, as the simulator gets it, through the delivered
  // header builder: the headers of the flow that Args describes.
  uint8_t frame[42];
  memset(frame, 0xee, sizeof frame);
  link_log.checksummed.clear();
  ASSERT_EQ(build_packet(&first, frame, sizeof frame), 42);
  EXPECT_EQ(memcmp(frame, f.dst_mac, 6), 0);
  EXPECT_EQ(memcmp(frame + 6, "\0\0\0\0\0\0", 6), 0);
  EXPECT_EQ(be32_at(frame + 26), f.src_ip);
  EXPECT_EQ(be32_at(frame + 30), f.dst_ip);
  EXPECT_EQ(be16_at(frame + 34), f.src_port);
  EXPECT_EQ(be16_at(frame + 36), f.dst_port);
  EXPECT_EQ(be16_at(frame + 38), 64 + 8);
  ASSERT_EQ(link_log.checksummed.size(), 1u);
  EXPECT_EQ(link_log.checksummed[0], frame + 14);
}

INSTANTIATE_TEST_SUITE_P(Flows, DeliveredSender, ::testing::ValuesIn(kFlows),
                         [](const ::testing::TestParamInfo<FlowCase> &info) {
                           return std::string(info.param.name);
                         });

TEST(DeliveredSenderGlobals, BurstIdIsACNameStartingAtOne) {
  EXPECT_EQ(burst_id, 1);
}

}  // namespace
