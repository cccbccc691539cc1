// Time to read (and mostly refuse) images that no linker makes, as their
// size grows: the time should grow no faster than the file.  And the
// model's instructions per second in an image of many segments.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "lib/softcpu-model/hostile_elf.hpp"
#include "lib/softcpu-model/softcpu.hpp"

namespace {

using softcpu::kImageLimit;

void parse(benchmark::State &state, const std::vector<uint8_t> &file) {
  for (auto _ : state) {
    softcpu::Image image;
    std::string err;
    benchmark::DoNotOptimize(softcpu::parse_image(file, "bench", image, err));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
  state.counters["file_kib"] = double(file.size()) / 1024;
}

hostile_elf::Segment code() {
  hostile_elf::Segment s;
  s.data = hostile_elf::return_code();
  return s;
}

// N segments that all cover most of the image area (refused: overlap).
void BM_OverlappingSegments(benchmark::State &state) {
  hostile_elf::Layout layout;
  layout.segments.assign(size_t(state.range(0)),
                         hostile_elf::Segment{0x1000, kImageLimit - 0x1000, PF_R | PF_W, {}});
  parse(state, hostile_elf::build(layout));
}
BENCHMARK(BM_OverlappingSegments)->Arg(2)->Arg(64)->Arg(2000)->Arg(65535);

// N disjoint small segments (accepted).
void BM_DisjointSegments(benchmark::State &state) {
  hostile_elf::Layout layout;
  for (int64_t i = 0; i < state.range(0); ++i)
    layout.segments.push_back(hostile_elf::Segment{uint32_t(0x1000 + 16 * i), 0, PF_R | PF_X,
                                                   hostile_elf::return_code()});
  parse(state, hostile_elf::build(layout));
}
BENCHMARK(BM_DisjointSegments)->Arg(1)->Arg(1000)->Arg(65535);

// N symbols that all name one string of `range(1)` bytes.
void BM_SymbolsNamingOneString(benchmark::State &state) {
  hostile_elf::Layout layout;
  layout.segments = {code()};
  layout.symbols.assign(size_t(state.range(0)), hostile_elf::Symbol{1});
  layout.strings =
      std::string(1, '\0') + std::string(size_t(state.range(1)), 'a') + std::string(1, '\0');
  parse(state, hostile_elf::build(layout));
}
BENCHMARK(BM_SymbolsNamingOneString)
    ->Args({1024, 1024})
    ->Args({32768, 16})
    ->Args({32768, 4096})
    ->Args({32768, 512 * 1024})
    ->Args({262144, 512 * 1024});

// N symbols with names of their own (accepted up to the limits).
void BM_DistinctSymbols(benchmark::State &state) {
  hostile_elf::Layout layout;
  layout.segments = {code()};
  for (int64_t i = 0; i < state.range(0); ++i) {
    layout.symbols.push_back(hostile_elf::Symbol{uint32_t(layout.strings.size())});
    layout.strings += "routine_" + std::to_string(i) + std::string(1, '\0');
  }
  parse(state, hostile_elf::build(layout));
}
BENCHMARK(BM_DistinctSymbols)->Arg(1000)->Arg(32768)->Arg(262144);

// N symbol-table headers over one table of 1000 symbols (refused at the second).
void BM_ManySymbolTables(benchmark::State &state) {
  hostile_elf::Layout layout;
  layout.segments = {code()};
  layout.symbols.assign(1000, hostile_elf::Symbol{1});
  layout.strings = std::string("\0ret\0", 5);
  layout.symbol_tables = int(state.range(0));
  parse(state, hostile_elf::build(layout));
}
BENCHMARK(BM_ManySymbolTables)->Arg(1)->Arg(60000);

// Instructions per second of a spinning routine in the last of N segments.
void BM_SpinInManySegments(benchmark::State &state) {
  hostile_elf::Layout layout;
  const std::vector<uint8_t> spin = {0x10, 0x00, 0xFF, 0xFF, 0, 0, 0, 0};  // beq $0, $0, .
  for (int64_t i = 0; i < state.range(0); ++i)
    layout.segments.push_back(
        hostile_elf::Segment{uint32_t(0x1000 + 16 * i), 0, PF_R | PF_X, spin});
  softcpu::Image image;
  std::string err;
  if (softcpu::parse_image(hostile_elf::build(layout), "spin", image, err) != 0) {
    state.SkipWithError(err.c_str());
    return;
  }
  constexpr uint64_t kInstructions = 1'000'000;
  for (auto _ : state) {
    softcpu::Machine m(image);
    m.set_recording(false);
    const int t = m.add_thread(0);
    m.start_call_at(t, image.segments.back().address, {}, m.stack_top(t), {}, err);
    benchmark::DoNotOptimize(m.run(t, kInstructions).instructions);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kInstructions));
}
BENCHMARK(BM_SpinInManySegments)->Arg(1)->Arg(1000)->Arg(65535)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
