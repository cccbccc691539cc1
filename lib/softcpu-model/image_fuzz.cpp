// libFuzzer target: arbitrary bytes as a linked image and as raw code.
//
// Bytes that parse as an image are loaded and each defined symbol's
// address is called; every input is also placed at the image base as code
// and run, so the decoder and executor meet every instruction word.  Each
// call is bounded by an instruction limit.
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "lib/softcpu-model/softcpu.hpp"

namespace {

void run_calls(const softcpu::Image &image, const std::vector<uint32_t> &entries, bool sll2) {
  softcpu::Machine m(image);
  const int a = m.add_thread(0), b = m.add_thread(0x80000000u);
  std::string err;
  for (uint32_t entry : entries) {
    if (m.start_call_at(a, entry, {1, 2}, m.stack_top(a), {sll2}, err) != 0) continue;
    if (m.start_call_at(b, entry, {0xFFFFFFFFu, 31}, m.stack_top(b), {sll2}, err) != 0) continue;
    // Interleave the two threads, then finish each alone.
    for (int i = 0; i < 2000; ++i) m.step(i & 1 ? a : b);
    m.run(a, 20000);
    m.run(b, 20000);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::vector<uint8_t> bytes(data, data + size);
  softcpu::Image image;
  std::string err;
  if (softcpu::parse_image(bytes, "input", image, err) == 0) {
    std::vector<uint32_t> entries;
    for (const auto &[name, address] : image.symbols) entries.push_back(address);
    if (entries.size() > 8) entries.resize(8);
    run_calls(image, entries, size > 0 && (data[0] & 1));
  }
  if (size >= 4) {
    softcpu::Image raw;
    softcpu::Segment code;
    code.address = softcpu::kFirstMappedAddress;
    code.bytes = bytes;
    code.executable = true;
    code.writable = (data[0] & 2) != 0;
    raw.segments.push_back(code);
    run_calls(raw, {code.address}, (data[0] & 1) != 0);
  }
  return 0;
}
