// Headers per second from build_packet, with the RFC 1071 checksum of
// lib/ipsum linked in as ip_checksum (as our programs link it).
#include <benchmark/benchmark.h>

#include <vector>

#include "wireform/wireform.hpp"

namespace {

pkt_descr sender_descriptor(uint32_t payload_len) {
  pkt_descr d{};
  d.src_ip = 10u << 24 | 1;
  d.dst_ip = 10u << 24 | 2;
  d.src_port = 5001;
  d.dst_port = 5002;
  d.dst_mac[0] = 0x02;
  d.dst_mac[5] = 0x01;
  d.payload_len = payload_len;
  return d;
}

// One buffer rewritten over and over, as a sender does with its frame.
void BM_BuildPacket(benchmark::State &state) {
  pkt_descr d = sender_descriptor(1472);
  std::vector<uint8_t> frame(1514);
  for (auto _ : state) {
    int n = build_packet(&d, frame.data(), static_cast<uint32_t>(frame.size()));
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * kWireformHeaderBytes);
}
BENCHMARK(BM_BuildPacket);

// A run of descriptors whose payload length changes every packet, into a
// ring of frames, so the headers do not stay in one cache line.
void BM_BuildPacketRing(benchmark::State &state) {
  constexpr size_t kFrames = 256;
  std::vector<uint8_t> frames(kFrames * 1514);
  pkt_descr d = sender_descriptor(0);
  size_t i = 0;
  for (auto _ : state) {
    d.payload_len = static_cast<uint32_t>((i * 97) % 1473);
    int n = build_packet(&d, frames.data() + (i % kFrames) * 1514, 1514);
    benchmark::DoNotOptimize(n);
    ++i;
  }
  benchmark::ClobberMemory();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildPacketRing);

// A refused call: the cost of the length check alone.
void BM_BuildPacketRefused(benchmark::State &state) {
  pkt_descr d = sender_descriptor(100);
  uint8_t frame[41];
  for (auto _ : state) {
    int n = build_packet(&d, frame, sizeof frame);
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildPacketRefused);

}  // namespace

BENCHMARK_MAIN();
